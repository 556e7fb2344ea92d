#pragma once
// The console application served over real HTTP on 127.0.0.1 (as the local
// console listener is), a fresh Hub for every test, and small writers of
// the rows stores publish.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "hub/hub_fixture.h"
#include "api/app.h"
#include "api/transport.h"

namespace corvance::testing {

using Json = nlohmann::ordered_json;

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  Json json() const { return Json::parse(body); }
  std::string detail() const {
    auto j = Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : "";
  }
};

// The console application, served once per process: as the main listener
// serves it, and as the local console does.
const api::App& console_app();
int console_port();
int local_console_port();

// One POST on a connection of its own whose source address is `from` (any
// of 127/8), as another computer's sign-in arrives; `extra_head` is more
// header lines, each ending in CRLF.
Reply post_from(const std::string& from, int port, const std::string& path, const Json& body,
                const std::string& extra_head = "");

class ConsoleTest : public HubTest {
 protected:
  void SetUp() override;

  Reply call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
             const std::optional<std::string>& token = std::nullopt) const;
  Reply get(const std::string& path, const std::optional<std::string>& token = std::nullopt) const {
    return call("GET", path, std::nullopt, token);
  }
  Reply post(const std::string& path, const Json& body, const std::optional<std::string>& token = std::nullopt) const {
    return call("POST", path, body, token);
  }
  // Sets the Hub up through the route; returns the owner's token.
  std::string set_up(const std::string& hub_name = "Acme Pawn");
  // A console user of `role` with a working password, and its token.
  std::string token_for(const std::string& role, const std::string& password = "a good password");

  // The highest audit id now (the trail refuses deletes, so tests read past it).
  static long long audit_mark();
  static Json audit_after(long long mark);  // rows after `mark`, oldest first
};

// One published record; returns its hub_seq.
long long put_document(const std::string& node_id, const std::string& type, const std::string& global_id,
                       const Json& data, bool deleted = false);
void put_rollup(const std::string& node_id, const std::string& date, const std::string& summary_json);

}  // namespace corvance::testing
