#pragma once
// The real Hub for the store link's tests: the server executable run with
// --hub on loopback against a database of its own, and a small proxy that
// can stand between it and the store.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/doc_crypto.h"
#include "hub/linkapi.h"
#include "integrations/sync/bans.h"
#include "integrations/sync/linkkey.h"
#include "integrations/sync/seal.h"
#include "support/db_fixture.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/shop_db.h"

namespace corvance::testing {

// The first value `sql` gives on the database at `url` ("" for none).
inline std::string first_value(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(c);
  return out;
}

class RealHub {
 public:
  std::string db = create_empty_database("corvance_t_hublink");
  // The Hub's sealing key, made up front so link keys can carry it.
  sync::Key seal = sync::seal::new_private_key();
  std::string port;  // the one the Hub got

  explicit RealHub(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    {
      std::ofstream pem(dir / "seal_x25519.pem");
      pem << sync::seal::private_pem(seal);
    }
    std::filesystem::permissions(dir / "seal_x25519.pem",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    start();
  }
  // The Hub ended and started again on its folder and database (a new
  // port).
  void restart() {
    process_.reset();
    start();
  }
  bool up() const { return up_; }
  pid_t pid() const { return process_->pid(); }
  const std::string& out() const { return process_->out; }
  std::string url() const { return "http://127.0.0.1:" + port; }

  std::string value(const std::string& sql) const { return first_value(db, sql); }
  void sql(const std::string& text) const { run_sql(db, text); }

  // A fresh invite for `store_code` and the link key that redeems it at
  // `urls` (the Hub itself when empty).
  std::string link_key(const std::string& store_code, std::vector<std::string> urls = {}) {
    const std::string code = "INV-" + store_code + "-" + std::to_string(++invites_);
    sql("INSERT INTO invites (code_hash, store_code, store_name, created_at, expires_at) VALUES ('" +
        hub_linkapi::hash_code(code) + "', '" + store_code +
        "', 'Main Street', now() at time zone 'utc', now() at time zone 'utc' + interval '1 hour')");
    if (urls.empty()) urls = {url()};
    return sync::linkkey::encode(urls, code, sync::seal::public_text(seal), "", "Acme Hub");
  }

 private:
  void start() {
    const std::filesystem::path& dir = dir_;
    process_ = std::make_unique<Process>(std::vector<std::string>{"--hub"},
                                         std::map<std::string, const char*>{{"HUB_DATABASE_URL", db.c_str()},
                                                                            {"HUB_DATA_DIR", dir.c_str()},
                                                                            {"HUB_ENV_FILE", nullptr},
                                                                            {"ENV_FILE", nullptr},
                                                                            {"HUB_BACKUP_AUTO", "0"},
                                                                            {"BACKUP_DIR", nullptr},
                                                                            {"HUB_TLS", "0"},
                                                                            {"HUB_PORT", "0"},
                                                                            {"HUB_LOCAL_PORT", "0"},
                                                                            {"HUB_RELAY_ORIGIN_PORT", "0"}});
    port = std::to_string(process_->port_after(kHubPlainHttp));
    up_ = process_->wait_for("(HUB_TLS=0 -- dev only)\n");
    httplib::Client probe("127.0.0.1", std::stoi(port));
    up_ = up_ && get_when_up(probe, "/api/health");
  }

  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
  bool up_ = false;
  int invites_ = 0;
};

// Between the store and the Hub. It forwards every call and keeps the last
// good reply per path; on request it plays a kept reply back instead of
// forwarding, holds calls until the test lets them go, trickles a reply a
// byte at a time, or answers every call as some other server would.
class HubProxy {
 public:
  explicit HubProxy(int hub_port) : hub_port_(hub_port) {
    server_.http.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.http.Post(R"(/api/link/.*)",
                      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_.start();
  }
  ~HubProxy() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }

  // Plain forwarding again.
  void forward() {
    std::lock_guard lock(mu_);
    replay_.clear();
    trickle_.clear();
    impostor_.reset();
  }
  // Keeps the last good reply to `path` for replay().
  void keep(const std::string& path) {
    std::lock_guard lock(mu_);
    kept_[path] = last_.at(path);
  }
  // Every later call to `path` gets the kept reply, and nothing of it
  // reaches the Hub.
  void replay(const std::string& path) {
    std::lock_guard lock(mu_);
    replay_[path] = kept_.at(path);
  }
  // Replies to `path` are forwarded a byte at a time, never stalling long.
  void trickle(const std::string& path) {
    std::lock_guard lock(mu_);
    trickle_[path] = true;
  }
  // Every call is answered with this, and nothing reaches the Hub.
  void impostor(int status, const std::string& content_type, const std::string& body) {
    std::lock_guard lock(mu_);
    impostor_ = Canned{status, content_type, body};
  }
  // Calls wait at the proxy, one let through per release(), until
  // hold(false).
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  // The path of the next held call, once it waits ("" when none comes).
  std::string wait_held() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_.empty(); });
    return held_.empty() ? "" : held_.front();
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      if (!held_.empty()) {
        held_.erase(held_.begin());
        ++released_;
      }
    }
    cv_.notify_all();
  }
  // Calls that arrived for `path`, whatever became of them.
  int calls(const std::string& path) {
    std::lock_guard lock(mu_);
    return calls_[path];
  }

 private:
  struct Canned {
    int status;
    std::string content_type, body;
  };

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    ++calls_[req.path];
    if (impostor_) {
      res.status = impostor_->status;
      res.set_content(impostor_->body, impostor_->content_type);
      return;
    }
    if (auto kept = replay_.find(req.path); kept != replay_.end()) {
      res.status = kept->second.status;
      res.set_content(kept->second.body, kept->second.content_type);
      return;
    }
    if (hold_) {
      held_.push_back(req.path);
      cv_.notify_all();
      const int ticket = released_ + static_cast<int>(held_.size());
      cv_.wait(lock, [&] { return !hold_ || stopping_ || released_ >= ticket; });
      if (!hold_) held_.clear();
    }
    const bool slow = trickle_.count(req.path) > 0;
    lock.unlock();

    httplib::Client hub("127.0.0.1", hub_port_);
    hub.set_read_timeout(60, 0);
    httplib::Headers headers;
    for (const auto& [k, v] : req.headers)
      if (k.rfind("X-QX-", 0) == 0) headers.emplace(k, v);
    auto r = hub.Post(req.path, headers, req.body, req.get_header_value("Content-Type"));
    if (!r) {
      res.status = 502;
      return;
    }
    const Canned got{r->status, r->get_header_value("Content-Type"), r->body};
    if (got.status == 200) {
      std::lock_guard again(mu_);
      last_[req.path] = got;
    }
    res.status = got.status;
    if (!slow) {
      res.set_content(got.body, got.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(got.body);
    res.set_chunked_content_provider(got.content_type, [this, body](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size() || stopping_) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return sink.write(body->data() + offset, 1);
    });
  }

  int hub_port_;
  LoopbackServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Canned> last_, kept_, replay_;
  std::map<std::string, bool> trickle_;
  std::optional<Canned> impostor_;
  std::map<std::string, int> calls_;
  std::vector<std::string> held_;
  int released_ = 0;
  bool hold_ = false;
  std::atomic<bool> stopping_{false};
};

// A shop database whose store is not linked, with its key files in a
// scratch folder and no background sync loop.
class StoreLinkWithHub : public ShopDbTest {
 protected:
  std::filesystem::path store_dir_ = fresh_scratch_dir("hub-link-store"), hub_dir_ = fresh_scratch_dir("hub-link-hub");
  ScopedEnv sync_dir_{"SYNC_DIR", store_dir_.c_str()};
  ScopedEnv loop_{"SYNC_LOOP", "0"};
  ScopedEnv doc_key_{"DOC_ENCRYPTION_KEY", "store link test passphrase"};
  ScopedEnv key_file_{"DOC_KEY_FILE", nullptr};

  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    doc_crypto::reset();
    db::Session s;
    // Each test pairs with a Hub of its own and counts the items it gets.
    truncate_tables(s, "items");
    s.exec("DELETE FROM settings WHERE key LIKE 'sync\\_%' OR key = $1", std::string(bans::KEY_SETTING));
    for (const char* table : {"sync_remote.state", "sync_remote.documents", "sync_remote.stores"})
      s.exec(std::string("DELETE FROM ") + table);
    s.commit();
  }
  void TearDown() override { doc_crypto::reset(); }
};

}  // namespace corvance::testing
