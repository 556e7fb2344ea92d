#include "hub/relay_supervisor.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/json_outside.h"
#include "core/child_env.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "hub/cloudflared.h"
#include "hub/cloudflared_proc.h"
#include "hub/relay.h"
#include "hub/serve.h"
#include "integrations/http_client.h"
#include "integrations/tls/tls_cert.h"

namespace corvance::hub_relay {

namespace fs = std::filesystem;
namespace cf = hub_cloudflared;

namespace {

// A run's one-shot stop flag; never cleared.
class StopEvent {
 public:
  void set() {
    {
      std::lock_guard g(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() {
    std::lock_guard g(m_);
    return set_;
  }
  // True as soon as the flag is set, false when `seconds` ran out.
  bool wait(int seconds) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, cf::second() * seconds, [this] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

using Proc = std::shared_ptr<hub_proc::Child>;
using Run = std::shared_ptr<StopEvent>;

// The supervisor's own part of the record, beside RELAY's shown fields.
Whole<Proc> g_proc;
Whole<Run> g_run;
Whole<std::function<void(int)>> g_wait_observer;

std::string tail(const std::string& s, std::size_t n) { return unicode::last(s, n); }
std::string head(const std::string& s, std::size_t n) { return unicode::cut(s, n); }

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool current(const Run& run) { return run && g_run.get() == run && !run->is_set(); }

// A wait of the run's loop: true when the run was stopped meanwhile.
bool wait_stopped(const Run& run, int seconds) {
  if (auto observer = g_wait_observer.get()) observer(seconds);
  return run->wait(seconds);
}

std::optional<std::string> binary_for(const Run& run) {
  if (cf::managed()) {
    std::error_code ec;
    RELAY.preparing.set(fs::exists(cf::active_path(), ec) ? "" : "Downloading cloudflared");
    std::optional<std::string> path;
    try {
      path = cf::ensure_present();
    } catch (const std::exception& e) {
      if (current(run)) RELAY.last_error.set(head(std::string("cloudflared unavailable: ") + e.what(), 300));
    }
    RELAY.preparing.set("");
    return path;
  }
  auto path = cloudflared_path();
  if (!path && current(run)) RELAY.last_error.set(RELAY_ERROR_NO_CLIENT);
  return path;
}

std::string read_token() {
  std::ifstream in(_token_path(), std::ios::binary);
  if (!in) throw std::runtime_error("couldn't read the relay token file");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text::trim(text);
}

void record_process(const Proc& proc) {
  tls_cert::write_file_atomic(_pid_path(), std::to_string(proc->pid()), 0644);
  if (auto id = hub_proc::identity_of(proc->pid()))
    tls_cert::write_file_atomic(proc_id_path(), id->exe + "\n" + id->start_time, 0644);
}

void supervise(const std::string mode, const Run run) {
  int backoff = 2;
  while (!run->is_set()) {
    auto exe = binary_for(run);
    if (run->is_set()) return;
    if (!exe) {
      if (wait_stopped(run, std::min(backoff * 15, 600))) return;
      backoff = std::min(backoff * 2, 120);
      continue;
    }
    std::vector<std::string> extra;
    std::vector<std::string> cmd;
    if (mode == "quick") {
      cmd = {*exe, "tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:" + std::to_string(origin_port())};
    } else {
      std::error_code ec;
      if (!fs::exists(_token_path(), ec)) {
        if (current(run)) RELAY.last_error.set(RELAY_ERROR_NO_TOKEN);
        return;
      }
      cmd = {*exe, "tunnel", "--no-autoupdate", "run"};
    }
    try {
      if (mode != "quick") extra.push_back("TUNNEL_TOKEN=" + read_token());
      Proc proc;
      std::string bind_note;
      {
        std::lock_guard g(RELAY.lock);
        if (!current(run)) return;
        proc = std::make_shared<hub_proc::Child>(cmd, child_env::minimal(extra), &bind_note);
        g_proc.set(proc);
        RELAY.connected_at.set(std::nullopt);
      }
      // The child asked the kernel for its parent-death signal before it
      // ran the client; a failure there leaves only the pid file.
      if (!bind_note.empty())
        log_line("relay", "couldn't tie cloudflared to the Hub's lifetime (" + bind_note +
                              "); relying on the pid file");
      record_process(proc);
      RELAY.started_at.set(utc_now());
      std::string last_line;
      while (auto raw = proc->read_line()) {
        if (!current(run)) break;
        std::string line = text::trim(*raw);
        if (!line.empty()) last_line = line;
        if (mode == "quick" && RELAY.url.get().empty()) {
          if (auto url = quick_url_in(line)) {
            RELAY.url.set(*url);
            _remember_url(*url);
            log_line("relay", "quick tunnel up at " + *url);
          }
        }
        if (line.find("Registered tunnel connection") != std::string::npos) {
          RELAY.last_error.set("");
          RELAY.connected_at.set(utc_now());
          backoff = 2;
        }
        if (line.find(" ERR ") != std::string::npos) RELAY.last_error.set(tail(line, 300));
      }
      proc->wait();
      if (current(run)) {
        RELAY.connected_at.set(std::nullopt);
        std::string message = !last_line.empty()
                                  ? "cloudflared stopped: " + tail(last_line, 300)
                                  : "cloudflared stopped (exit code " + std::to_string(proc->exit_code()) + ")";
        RELAY.last_error.set(message);
        log_line("relay", message);
      }
    } catch (const std::exception& e) {
      if (current(run)) RELAY.last_error.set(std::string("cloudflared failed to start: ") + e.what());
    }
    if (run->is_set()) return;
    if (mode == "quick") RELAY.url.set("");
    if (wait_stopped(run, backoff)) return;
    backoff = std::min(backoff * 2, 120);
  }
}

}  // namespace

std::optional<std::string> quick_url_in(std::string_view line) {
  constexpr std::string_view scheme = "https://", domain = ".trycloudflare.com";
  // A DNS label holds at most 63 characters: a longer run is no address.
  constexpr std::size_t longest_label = 63;
  const auto label_char = [](char c) {
    return (c >= 'a' && c <= 'z') || text::is_digit(c) || c == '-';
  };
  for (std::size_t at = line.find(scheme); at != std::string_view::npos;
       at = line.find(scheme, at + 1)) {
    const std::size_t label = at + scheme.size();
    const std::size_t length = text::span(line, label, label_char);
    if (length == 0 || length > longest_label ||
        line.substr(label + length, domain.size()) != domain)
      continue;
    if (line.substr(label, length) == "api") continue;
    return std::string(line.substr(at, scheme.size() + length + domain.size()));
  }
  return std::nullopt;
}

int origin_port() {
  static const int port = hub::port_env("HUB_RELAY_ORIGIN_PORT", "9444");
  return port;
}

std::string proc_id_path() { return _pid_path() + ".id"; }

std::optional<std::string> cloudflared_path() {
  std::string given = text::trim(env::get("HUB_CLOUDFLARED").value_or(""));
  std::error_code ec;
  if (!given.empty()) return fs::is_regular_file(given, ec) ? std::optional(given) : std::nullopt;
  if (cf::managed()) {
    std::string act = cf::active_path();
    return fs::exists(act, ec) ? std::optional(act) : std::nullopt;
  }
  std::stringstream dirs(env::get("PATH").value_or(""));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path p = fs::path(dir) / "cloudflared";
    if (!dir.empty() && fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

void start(const std::string& mode) {
  stop();
  if (mode == "off") return;
  auto run = std::make_shared<StopEvent>();
  {
    std::lock_guard g(RELAY.lock);
    g_run.set(run);
    RELAY.mode.set(mode);
    RELAY.last_error.set("");
    RELAY.connected_at.set(std::nullopt);
  }
  std::thread([mode, run] {
    pthread_setname_np(pthread_self(), "qx-hub-relay");
    try {
      supervise(mode, run);
    } catch (const std::exception& e) {
      log_line("relay", std::string("supervisor stopped: ") + e.what());
    }
  }).detach();
}

void stop() {
  Proc proc;
  {
    std::lock_guard g(RELAY.lock);
    if (auto run = g_run.get()) run->set();
    g_run.set(nullptr);
    proc = g_proc.get();
    g_proc.set(nullptr);
    RELAY.connected_at.set(std::nullopt);
    if (RELAY.mode.get() == "quick") RELAY.url.set("");
    RELAY.mode.set("off");
  }
  if (proc && !proc->exited()) {
    proc->terminate();
    if (!proc->wait(cf::second() * 10)) proc->kill();
  }
  remove_quietly(_pid_path());
  remove_quietly(proc_id_path());
}

bool running() {
  auto proc = g_proc.get();
  return proc && !proc->exited();
}

void _kill_leftover() {
  std::error_code ec;
  if (!fs::exists(_pid_path(), ec)) return;
  try {
    std::ifstream pid_in(_pid_path());
    std::string text((std::istreambuf_iterator<char>(pid_in)), std::istreambuf_iterator<char>());
    text = text::trim(text);
    std::size_t used = 0;
    long pid = std::stol(text, &used);
    std::ifstream id_in(proc_id_path());
    hub_proc::Identity recorded;
    std::getline(id_in, recorded.exe);
    std::getline(id_in, recorded.start_time);
    auto now = hub_proc::identity_of(static_cast<pid_t>(pid));
    // Only the very process the Hub started (same executable, same start
    // time): another program that got the id since is left alone.
    if (used == text.size() && pid > 1 && !recorded.exe.empty() && now && *now == recorded) {
      if (::getpgid(static_cast<pid_t>(pid)) == pid) ::kill(static_cast<pid_t>(-pid), SIGKILL);
      else ::kill(static_cast<pid_t>(pid), SIGKILL);
      log_line("relay", "stopped a cloudflared left over from a previous run (pid " + std::to_string(pid) + ")");
    }
  } catch (const std::exception&) {
    // Not a number, no identity, a process that went: nothing to stop.
  }
  remove_quietly(_pid_path());
  remove_quietly(proc_id_path());
}

Status status() {
  api::Json cloudflared = cf::info();
  cloudflared["available"] = cloudflared_path().has_value() || cf::managed();
  return {.mode = RELAY.mode.get(),
          .url = current_url(),
          .running = running(),
          .connected = RELAY.connected_at.get().has_value(),
          .preparing = RELAY.preparing.get(),
          .last_error = RELAY.last_error.get(),
          .cloudflared = std::move(cloudflared),
          .started_at = RELAY.started_at.get()};
}

void set_mode(const std::string& mode) {
  if (mode != "off" && mode != "quick" && mode != "managed") throw DomainError(BAD_MODE);
  if (mode == "managed") provision();
  {
    db::Session s;
    _set(s, "relay_mode", mode);
    if (mode == "off") _set(s, "relay_url", "");
    s.commit();
  }
  start(mode);
}

void start_from_settings() {
  _kill_leftover();
  std::string mode;
  {
    db::Session s;
    mode = _get(s, "relay_mode", "off");
  }
  start(mode);
}

void on_hub_start() {
  start_from_settings();
  cf::start_daily_checks(swap_binary);
}

void check_cloudflared_now() {
  std::thread([] {
    pthread_setname_np(pthread_self(), "qx-hub-cf-check");
    try {
      cf::check_for_update(swap_binary);
    } catch (const std::exception& e) {
      log_line("cloudflared", std::string("update check failed: ") + e.what());
    }
  }).detach();
}

std::string provision_url() {
  auto given = env::get("HUB_RELAY_PROVISION_URL");
  return given ? *given : "https://relay.corvance.com/relay/provision";
}

void provision() {
  std::string hub_name;
  {
    db::Session s;
    hub_name = _get(s, "hub_name");
  }
  http::Request req;
  req.method = "POST";
  req.url = provision_url();
  req.headers = {{"Content-Type", "application/json"}};
  req.body = api::Json{{"hub_name", hub_name}}.dump();
  req.limits = http::small_record();
  auto res = http::send(req);
  if (!res.ok)
    throw DomainError("Couldn't reach the Corvance relay service (" +
                      (res.error_kind.empty() ? std::string("transport failure") : res.error_kind) + ").");
  if (res.status >= 400) {
    std::string detail;
    auto j = parse_outside_json<api::Json>(res.body);
    if (!j.is_discarded() && j.is_object()) {
      if (j.contains("error")) detail = j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump();
    } else {
      detail = head(res.body, 200);
    }
    throw DomainError(!detail.empty() ? detail
                                      : "The relay service refused (" + std::to_string(res.status) + ").");
  }
  api::Json reply;
  try {
    reply = parse_outside_json_or_throw<api::Json>(res.body);
  } catch (const std::exception& e) {
    throw DomainError(e.what());
  }
  if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string())
    throw std::runtime_error("the relay service's answer holds no token");
  // The token is a secret: a private file, replaced whole, never logged.
  tls_cert::write_file_atomic(_token_path(), reply["token"].get<std::string>(), 0600);
  if (!reply.contains("hostname") || !reply["hostname"].is_string())
    throw std::runtime_error("the relay service's answer holds no host name");
  db::Session s;
  _set(s, "relay_url", "https://" + reply["hostname"].get<std::string>());
  s.commit();
}

bool swap_binary(const std::function<void()>& apply, const std::function<void()>& rollback) {
  std::string mode = RELAY.mode.get();
  bool was_up = mode != "off" && running();
  stop();
  apply();
  if (!was_up) {
    bool healthy = cf::binary_version(cf::active_path()).has_value();
    if (!healthy) rollback();
    if (mode != "off") start(mode);
    return healthy;
  }
  start(mode);
  auto deadline = std::chrono::steady_clock::now() + cf::second() * 120;
  while (std::chrono::steady_clock::now() < deadline) {
    if (RELAY.connected_at.get()) return true;
    std::this_thread::sleep_for(cf::second() * 2);
  }
  stop();
  rollback();
  start(mode);
  return false;
}

void set_wait_observer(std::function<void(int)> observer) { g_wait_observer.set(std::move(observer)); }

}  // namespace corvance::hub_relay
