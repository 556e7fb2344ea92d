#pragma once
// A Hub on loopback for the store link's tests, speaking the store API with
// the project's own signing and sealing code: it redeems a pairing box,
// checks every later request's signature and nonce, opens the sealed body,
// records it and answers sealed.
#include <mutex>
#include <nlohmann/json.hpp>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "integrations/sync/linkkey.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"
#include "support/loopback_server.h"

namespace corvance::sync::testing {

using Json = nlohmann::ordered_json;

struct Call {
  std::string path;
  Json body;
  std::size_t bytes = 0;  // of the opened body
  int remote_port = 0;    // the store's end of the connection
};

class FakeHub {
 public:
  Key key = seal::new_private_key();
  corvance::testing::LoopbackServer server;
  // The pairing reply (sealed by the fake); tests change it before pairing.
  Json pair_reply{{"node_id", "node-7"}, {"store_code", "S2"}, {"store_name", "Second Street"},
                  {"hub_name", "Acme Hub"}, {"company_key", "company-secret"}};
  // Answers of the signed calls by path; a missing path answers {}.
  std::function<Json(const std::string& path, const Json& body)> answer = [](const std::string& path, const Json& body) {
    if (path == "/api/link/changes") return Json{{"docs", Json::array()}, {"next", body["since"]}, {"more", false}};
    return Json{{"ok", true}};
  };

  // When set and it gives a text, that text is the (sealed) answer as it
  // stands: for replies no JSON value prints, such as a repeated member.
  std::function<std::optional<std::string>(const std::string& path, const Json& body)> answer_text;

  FakeHub() {
    server.http.Post("/api/link/pair", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const Json outer = Json::parse(req.body);
      const std::string shared = seal::shared_key(key, outer["x"].get<std::string>());
      store_seal_text_ = outer["x"];
      const Json inner = Json::parse(seal::open_(shared, signing::unb64(outer["box"].get<std::string>()), "POST",
                                                 req.path, "req"));
      pair_requests.push_back(inner);
      store_key_text_ = inner["public_key"];
      const std::string sealed_box = signing::unb64(outer["box"].get<std::string>());
      const std::string box =
          seal::seal(shared, pair_reply.dump(), "POST", req.path, "resp", seal::reply_binding(sealed_box));
      res.set_content(Json{{"box", signing::b64(box)}}.dump(), "application/json");
    });
    for (const char* path : {"/api/link/push", "/api/link/rollups", "/api/link/changes"}) {
      server.http.Post(path, [this](const httplib::Request& req, httplib::Response& res) { signed_call(req, res); });
    }
    server.start();
  }

  std::string url() const { return server.url(); }
  std::string link_key(std::vector<std::string> urls = {}) const {
    if (urls.empty()) urls = {url()};
    return linkkey::encode(urls, "ABCD-EFGH-JKLM", seal::public_text(key), "", "Acme Hub");
  }

  std::vector<Call> calls(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.path == path) out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Refuse every signed call with this status and body (0: answer normally).
  void refuse(int status, std::string body = "") {
    std::lock_guard lock(mutex_);
    refuse_status_ = status;
    refuse_body_ = std::move(body);
  }
  // Refuse the n-th push (1-based) with 500 once.
  void fail_push(int n) {
    std::lock_guard lock(mutex_);
    fail_push_ = n;
  }

  std::vector<Json> pair_requests;

 private:
  void signed_call(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string nonce = req.get_header_value("X-QX-Nonce");
    if (!signing::verify(store_key_text_, req.method, req.path, req.get_header_value("X-QX-Timestamp"), nonce,
                         req.body, req.get_header_value("X-QX-Signature")) ||
        !seen_nonces_.insert(nonce).second || req.get_header_value("X-QX-Node") != pair_reply["node_id"]) {
      res.status = 401;
      res.set_content(R"({"detail":"Request not accepted"})", "application/json");
      return;
    }
    const std::string shared = seal::shared_key(key, store_seal_text_);
    const std::string opened = seal::open_(shared, req.body, req.method, req.path, "req");
    const Json body = Json::parse(opened);
    if (refuse_status_) {
      res.status = refuse_status_;
      res.set_content(refuse_body_, "application/json");
      return;
    }
    if (req.path == "/api/link/push" && ++pushes_ == fail_push_) {
      res.status = 500;
      res.set_content(R"({"detail":"push failed"})", "application/json");
      return;
    }
    calls_.push_back({req.path, body, opened.size(), req.remote_port});
    std::optional<std::string> text;
    if (answer_text) text = answer_text(req.path, body);
    if (!text) text = answer(req.path, body).dump();
    res.set_content(seal::seal(shared, *text, req.method, req.path, "resp", seal::reply_binding(req.body)),
                    std::string(seal::CONTENT_TYPE));
  }

  std::mutex mutex_;
  std::string store_key_text_, store_seal_text_;
  std::set<std::string> seen_nonces_;
  std::vector<Call> calls_;
  int refuse_status_ = 0;
  std::string refuse_body_;
  int pushes_ = 0, fail_push_ = 0;
};

}  // namespace corvance::sync::testing
