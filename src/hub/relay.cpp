#include "hub/relay.h"

#include <filesystem>

#include "core/env.h"
#include "core/text.h"
#include "hub/keys.h"
#include "hub/serve.h"

namespace corvance::hub_relay {

namespace fs = std::filesystem;

Relay RELAY;

std::string _get(db::Session& db, const std::string& key, const std::string& fallback) {
  auto r = db.exec("SELECT value FROM hub_settings WHERE key = $1", key);
  if (r.empty() || r[0][0].is_null()) return fallback;
  return r[0][0].str();
}

void _set(db::Session& db, const std::string& key, const std::string& value) {
  db.exec("INSERT INTO hub_settings (key, value) VALUES ($1, $2) "
          "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
          key, value);
}

std::string _token_path() { return (fs::path(hub_db::data_dir()) / "relay_token").string(); }
std::string _pid_path() { return (fs::path(hub_db::data_dir()) / "relay.pid").string(); }

bool tls_enabled() {
  std::string v = text::lower(text::trim(env::get("HUB_TLS").value_or("1")));
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

void _remember_url(const std::string& url) {
  db::Session s;
  _set(s, "relay_url", url);
  s.commit();
}

std::string current_url() {
  const std::string mode = RELAY.mode.get();
  if (mode == "quick") return RELAY.url.get();
  if (mode == "managed") {
    db::Session s;
    return _get(s, "relay_url");
  }
  return "";
}

std::vector<std::string> link_urls() {
  const int port = hub::port_env("HUB_PORT", "9443");
  const std::string scheme = tls_enabled() ? "https" : "http";
  std::vector<std::string> urls;
  if (auto ip = hub_keys::lan_ip()) urls.push_back(scheme + "://" + *ip + ":" + std::to_string(port));
  if (std::string relay = current_url(); !relay.empty()) urls.push_back(relay);
  urls.push_back(scheme + "://localhost:" + std::to_string(port));
  return urls;
}

}  // namespace corvance::hub_relay
