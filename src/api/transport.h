#pragma once
// Plugs the application into cpp-httplib, which is only the transport: one
// catch-all handler per method hands every request to App::handle.
#include "api/app.h"

namespace httplib {
class Server;
}

namespace corvance::api {

struct AttachOptions {
  // The listener serves HTTPS (sets the request scheme, hence HSTS).
  bool https = false;
};

// `app` must outlive the server.
void attach(httplib::Server& server, const App& app, const AttachOptions& options = {});

}  // namespace corvance::api
