#pragma once
// Why a port can't be opened, in a sentence for the start-up refusal: a
// listener must never give way silently to a lesser one (plain HTTP in
// place of HTTPS) or leave its port to whatever else holds it.
#include <optional>
#include <string>

namespace corvance::port_holder {

// The process listening on TCP `port` at an address that keeps `host`
// from binding it (the same address, or a wildcard on either side), as
// "process 1234 (name)", when this process may see it (/proc); best
// effort. A process other than this one is named before this one.
std::optional<std::string> listener_of(const std::string& host, int port);

// "Can't open port 8443 for HTTPS: process 1234 (corvance) is already
// using it. Stop it, or set HTTPS_PORT to a free port." Tries the
// bind on `host` again itself to tell a port in use from one it may not
// open; `failure` is the listener's own error, said when the retry tells
// nothing.
std::string refusal(const std::string& purpose, const std::string& host, int port, const std::string& setting,
                    const std::string& failure);

}  // namespace corvance::port_holder
