/*
 * Runs a local HTTP server that records each request it handles and replies with answers scripted
 * by the test. A test sets answers with on() or then(), runs the code under test, and reads the
 * requests back with calls() or trail(). EbayDb owns the server and points the service address
 * variables at it while the test lives. Server and test threads share the recorded calls and the
 * answers under one mutex. SetUp leaves the shop unconnected, and configure_app(), connect() and
 * complete_setup() each add one part of a working connection.
 */
#pragma once
// What the eBay tests share: one loopback fake standing in for eBay's API,
// sign-in, media and preview hosts and for Anthropic, and a shop database
// with the eBay settings, secrets and listing tables cleared.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/repository/secrets_repo.h"
#include "db/schema.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/oauth.h"
#include "core/doc_crypto.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/shop_db.h"

namespace corvance::ebay_test {

using Json = nlohmann::ordered_json;

// Tests build this by position, as in {500, "down"}, so the order of the members matters.
struct Answer {
  int status = 200;
  std::string body = "{}";
  std::string type = "application/json";
  // Announces more than the body and hangs up after it: a reply cut short.
  bool cut_short = false;
};
inline Answer json(const Json& j, int status = 200) { return {status, j.dump()}; }

// A copy of the request, because httplib's own object is gone once the handler has returned.
struct Call {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // as it came, query included
  std::string body;
  httplib::Params params;
  httplib::Headers headers;
  std::vector<httplib::MultipartFormData> files;
  // An absent header gives empty text, so it can't be told from an empty one; param() does the
  // same.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
  }
  Json json() const { return Json::parse(body); }
};

// Every request is recorded; the answer for "METHOD /path" is the next queued
// one, else the one set with on(), else 404.
class FakeEbay {
 public:
  FakeEbay() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // Used when no answer is set for the key. The request is recorded all the same, so an
      // unexpected call shows up in calls().
      Answer a{404, R"({"errors":[{"message":"no route"}]})"};
      {
        // One lock covers both recording the call and picking its answer, so queued answers go out
        // in the order the calls are recorded.
        std::lock_guard lock(mu_);
        std::string key = req.method + " " + req.path;
        Call c;
        c.method = req.method;
        c.path = req.path;
        c.target = req.target;
        c.body = req.body;
        c.params = req.params;
        c.headers = req.headers;
        for (const auto& [_, f] : req.files) c.files.push_back(f);
        calls_.push_back(std::move(c));
        // Queued answers go first, and a used-up queue falls back to the default. After on(k, A)
        // and then(k, B), three calls get B, A, A.
        if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
          a = q->second.front();
          q->second.pop_front();
        } else if (auto d = defaults_.find(key); d != defaults_.end()) {
          a = d->second;
        }
      }
      res.status = a.status;
      if (a.cut_short) {
        // Announces 100 bytes more than will be sent. The provider holds its own copy of the body
        // because it runs after the handler has returned.
        res.set_content_provider(a.body.size() + 100, a.type,
                                 [body = a.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size());
                                   return false;  // the connection closes
                                 });
        return;
      }
      res.set_content(a.body, a.type);
    };
    // Any path, line breaks in it included.
    server_.http.Get(R"([\s\S]*)", handler);
    server_.http.Post(R"([\s\S]*)", handler);
    server_.http.Put(R"([\s\S]*)", handler);
    // Starts last, once the routes are in place. Only GET, POST and PUT reach the handler, so
    // other methods are not recorded.
    server_.start();
  }

  std::string url(const std::string& path = "") const { return server_.url(path); }
  // Stays in force for all later calls with this key and replaces the answer set before, while
  // then() adds one that is used once.
  void on(const std::string& key, Answer a) {
    std::lock_guard lock(mu_);
    defaults_[key] = std::move(a);
  }
  void then(const std::string& key, Answer a) {
    std::lock_guard lock(mu_);
    queued_[key].push_back(std::move(a));
  }
  // Returns a copy, so the caller can go through it without the lock while requests still arrive.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls(const std::string& key) const {
    std::vector<Call> out;
    // Locking is left to calls(). Taking mu_ here as well would deadlock, as a std::mutex can't be
    // locked twice by one thread.
    for (const auto& c : calls())
      if (c.method + " " + c.path == key) out.push_back(c);
    return out;
  }
  // "METHOD /path" of every call, in order.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.method + " " + c.path);
    return out;
  }
  // Forgets the recorded calls but keeps the default and queued answers.
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  testing::LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, Answer> defaults_;
  std::map<std::string, std::deque<Answer>> queued_;
};

inline const std::string kToken = "/identity/v1/oauth2/token";

class EbayDb : public testing::ShopDbTest {
 protected:
  // Must be declared before the variables below: members are initialised in this order, and their
  // values need the address of the running server.
  FakeEbay fake_;
  testing::ScopedEnv api_{"EBAY_API_BASE", fake_.url().c_str()};
  testing::ScopedEnv auth_{"EBAY_AUTH_BASE", fake_.url("/signin").c_str()};
  testing::ScopedEnv media_{"EBAY_MEDIA_BASE", fake_.url("/media").c_str()};
  testing::ScopedEnv gql_{"EBAY_GRAPHQL_URL", fake_.url("/graphql").c_str()};
  testing::ScopedEnv anthropic_{"ANTHROPIC_BASE_URL", fake_.url("/anthropic").c_str()};
  testing::ScopedEnv anthropic_key_{"ANTHROPIC_API_KEY", nullptr};
  testing::ScopedEnv anthropic_model_{"ANTHROPIC_MODEL", nullptr};
  testing::ScopedEnv cert_env_{"EBAY_CERT_ID", nullptr};
  testing::ScopedEnv key_{"DOC_ENCRYPTION_KEY", "ebay test at-rest key"};

  void SetUp() override {
    ShopDbTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the clearing
    // below would run anyway.
    if (IsSkipped()) return;
    doc_crypto::reset();
    std::vector<std::string> keys = {"ebay_environment",       "ebay_app_id",           "ebay_ru_name",
                                     "ebay_fulfillment_policy_id", "ebay_payment_policy_id",
                                     "ebay_return_policy_id",  "ebay_location_key",     "anthropic_model"};
    // Secrets are stored under a derived row name, so their keys go through row_key before they
    // can be cleared with the settings.
    for (const char* s : {"ebay_cert_id", "ebay_oauth_token", "ebay_oauth_state", "anthropic_api_key"})
      keys.push_back(secrets_repo::row_key(s));
    start_clean("ebay_listings, item_photos, items", keys);
    // This cache isn't in the database, so clearing tables leaves it alone and a token from one
    // test would reach the next.
    ebay_oauth::reset_app_token_cache();
  }
  void TearDown() override { doc_crypto::reset(); }

  // Writes the keyset past the admin route. Tests compare requests with these exact values, for
  // example in the Basic header.
  static void configure_app() {
    setting("ebay_app_id", "APP-1");
    setting("ebay_ru_name", "Shop-RuName");
    secrets_repo::set_secret("ebay_cert_id", "CERT-SECRET-1234");
  }
  // A fresh token record (valid for two hours from now).
  static void connect(const std::string& access = "USER-TOKEN") {
    Json rec = {{"access_token", access},
                {"expires_in", 7200},
                {"refresh_token", "REFRESH-1"},
                {"_obtained_at", static_cast<long long>(std::time(nullptr))}};
    secrets_repo::set_secret("ebay_oauth_token", rec.dump());
  }
  // Fills the four settings that selling_setup_missing() looks for.
  static void complete_setup() {
    setting("ebay_fulfillment_policy_id", "FP");
    setting("ebay_payment_policy_id", "PP");
    setting("ebay_return_policy_id", "RP");
    setting("ebay_location_key", "LOC");
  }
  // Gives a JSON null when no token is stored, and throws if the stored text isn't JSON.
  static Json stored_token() {
    std::string raw = secrets_repo::get_secret("ebay_oauth_token");
    return raw.empty() ? Json(nullptr) : Json::parse(raw);
  }
};

}  // namespace corvance::ebay_test
