#include "support/test_client.h"

#include <atomic>

#include "api/auth.h"
#include "core/text.h"
#include "db/repository/employee_repo.h"

namespace corvance::testing {

namespace {

void split_target(const std::string& target, api::Request& req) {
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q == std::string::npos) return;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (!pair.empty())
      req.query.emplace_back(text::url_decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? ""
                                                          : text::url_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

nlohmann::ordered_json TestResponse::json() const { return nlohmann::ordered_json::parse(body); }

std::string TestResponse::detail() const {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("detail") && j["detail"].is_string()) return j["detail"];
  return {};
}

TestResponse TestClient::send(const std::string& method, const std::string& path,
                              const std::optional<nlohmann::ordered_json>& body,
                              const HeaderList& headers) const {
  HeaderList h = headers;
  std::string raw;
  if (body && !body->is_null()) {
    raw = body->dump();
    bool typed = false;
    for (const auto& [k, v] : h) typed = typed || api::iequals(k, "Content-Type");
    if (!typed) h.emplace_back("Content-Type", "application/json");
  }
  return send_raw(method, path, std::move(raw), h);
}

TestResponse TestClient::send_raw(const std::string& method, const std::string& path,
                                  std::string body, const HeaderList& headers) const {
  api::Request req;
  req.method = method;
  split_target(path, req);
  if (token_) req.headers.add("Authorization", "Bearer " + *token_);
  for (const auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  req.remote_addr = remote_addr;
  req.scheme = scheme;
  api::Response res = app_->handle(req);
  TestResponse out{res.status, std::move(res.headers), std::move(res.body)};
  if (method == "HEAD") out.body.clear();  // the transport sends no body
  return out;
}

SignedIn make_signed_in(db::EmployeeRole role, std::string first_name, std::string last_name) {
  // Distinct PINs per process, so sign-in by PIN finds exactly this one.
  static std::atomic<int> next{1000};
  std::string pin = std::to_string(next.fetch_add(1));
  auto e = employee_repo::create_employee(
      {.first_name = std::move(first_name), .last_name = std::move(last_name), .pin = pin, .role = role});
  return SignedIn{e, pin, auth::make_token(e)};
}

}  // namespace corvance::testing
