#pragma once
// The two SMS providers as fakes on 127.0.0.1: Twilio's message resources
// (send and status) and a textbee gateway served under a sub-path, as a
// self-hosted one may be. Each keeps what it was asked and answers as told.
#include <httplib.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace corvance::testing {

class FakeTwilio {
 public:
  struct Text {
    std::string to, body, auth;
  };

  FakeTwilio() {
    server_.http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard g(mu_);
      paths_.push_back(req.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.http.Post(R"(/2010-04-01/Accounts/([^/]+)/Messages\.json)",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard g(mu_);
                        texts_.push_back({req.get_param_value("To"), req.get_param_value("Body"),
                                          req.get_header_value("Authorization")});
                        res.status = status_;
                        res.set_content(reply_.empty() ? numbered_reply() : reply_, "application/json");
                      });
    server_.http.Get(R"(/2010-04-01/Accounts/([^/]+)/Messages/([^/]+)\.json)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       std::lock_guard g(mu_);
                       auto it = states_.find(req.matches[2]);
                       if (it == states_.end()) {
                         res.status = 404;
                         res.set_content(R"({"code": 20404, "message": "not found"})", "application/json");
                         return;
                       }
                       res.status = it->second.first;
                       res.set_content(it->second.second, "application/json");
                     });
    server_.http.Get(R"(/2010-04-01/Accounts/([^/]+)\.json)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      res.status = account_status_;
      res.set_content(account_reply_, "application/json");
    });
    server_.start();
  }

  // "http://127.0.0.1:<port>/2010-04-01", for TWILIO_API_BASE.
  std::string base() const { return server_.url("/2010-04-01"); }

  // How later sends are answered. Until set: 201 with the sids SM0001,
  // SM0002, ... in turn.
  void answer(int status, std::string reply) {
    std::lock_guard g(mu_);
    status_ = status;
    reply_ = std::move(reply);
  }
  // What a status question about message `sid` answers (unknown ids: 404).
  void state(const std::string& sid, int status, std::string reply) {
    std::lock_guard g(mu_);
    states_[sid] = {status, std::move(reply)};
  }
  // How the account (the credentials' check) is answered.
  void answer_account(int status, std::string reply) {
    std::lock_guard g(mu_);
    account_status_ = status;
    account_reply_ = std::move(reply);
  }
  std::vector<Text> texts() {
    std::lock_guard g(mu_);
    return texts_;
  }
  // Every request's target (path and query, as sent), in order, also of
  // requests no route matched.
  std::vector<std::string> paths() {
    std::lock_guard g(mu_);
    return paths_;
  }

 private:
  std::string numbered_reply() {
    char sid[16];
    std::snprintf(sid, sizeof sid, "SM%04zu", texts_.size());
    return nlohmann::json{{"sid", sid}, {"status", "queued"}}.dump();
  }

  std::mutex mu_;
  int status_ = 201;
  std::string reply_;
  int account_status_ = 200;
  std::string account_reply_ = R"({"friendly_name": "Test"})";
  std::vector<Text> texts_;
  std::vector<std::string> paths_;
  std::map<std::string, std::pair<int, std::string>> states_;
  // Last, so it stops before the state its handlers use goes.
  LoopbackServer server_;
};

class FakeTextbee {
 public:
  struct Call {
    std::string key;
    nlohmann::ordered_json body;
  };

  FakeTextbee() {
    server_.http.Post("/tb/api/v1/gateway/send-sms", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
      std::lock_guard g(mu_);
      calls_.push_back({req.get_header_value("x-api-key"), nlohmann::ordered_json::parse(req.body)});
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    server_.http.Get("/tb/api/v1/gateway/devices", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      res.status = devices_status_;
      res.set_content(devices_reply_, "application/json");
    });
    server_.start();
  }

  // The base address to store in textbee_base_url.
  std::string base() const { return server_.url("/tb"); }
  void answer(int status, std::string reply) {
    std::lock_guard g(mu_);
    status_ = status;
    reply_ = std::move(reply);
  }
  // How the device list (the key's check) is answered.
  void answer_devices(int status, std::string reply) {
    std::lock_guard g(mu_);
    devices_status_ = status;
    devices_reply_ = std::move(reply);
  }
  std::vector<Call> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int devices_status_ = 200;
  std::string devices_reply_ = R"({"data": []})";
  int status_ = 201;
  std::string reply_ = R"({"_id": "top", "data": {"smsBatchId": "batch-1"}})";
  std::vector<Call> calls_;
  LoopbackServer server_;
};

}  // namespace corvance::testing
