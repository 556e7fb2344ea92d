#include "integrations/sync/hubclient.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/doc_crypto.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/repository/settings_repo.h"
#include "core/encoding.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/linkkey.h"
#include "integrations/sync/seal.h"
#include "integrations/tls/tls_cert.h"

namespace corvance::sync::hubclient {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPairPath = "/api/link/pair";

const std::vector<std::string> kSettingKeys = {
    "sync_hub_url",   "sync_hub_urls",   "sync_hub_seal_key", "sync_hub_ca_pem", "sync_node_id",
    "sync_store_code", "sync_store_name", "sync_hub_name",     "sync_paired_at"};

bool is_relay_status(int status) { return status == 502 || status == 503 || status == 504 || status == 530; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Could not read " + path);
  return out.str();
}

Key load_or_create(const std::string& path, Key (*make)()) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec)) return seal::load_private_pem(read_file(path));
  fs::create_directories(fs::path(path).parent_path());
  Key key = make();
  tls_cert::write_file_atomic(path, seal::private_pem(key), 0600);
  return key;
}

std::string setting_text(std::string_view key, db::Session* db) {
  return settings_repo::get_setting(key, std::nullopt, db).value_or("");
}

std::string first_chars(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : text.substr(0, n);
}

// The refusal text of an error body, when the body is the Hub's JSON
// object; none for anything else (an HTML page from a proxy, say).
std::optional<Json> json_object(const std::string& body) {
  try {
    Json j = Json::parse(body);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string detail_text(const Json& obj) {
  auto it = obj.find("detail");
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

http::Request hub_call(std::string method, std::string url, const TlsRule& rule) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout_seconds = READ_TIMEOUT;
  req.connect_timeout_seconds = CONNECT_TIMEOUT;
  req.max_response_bytes = MAX_REPLY_BYTES;
  req.tls = rule.tls;
  req.ca_pem = rule.ca_pem;
  return req;
}

}  // namespace

std::string utc_now_text() { return to_iso(utc_now()).substr(0, 19); }

const std::vector<std::string>& SETTING_KEYS() { return kSettingKeys; }

// ------------------------------------------------------------ identity

std::string sync_dir() {
  const std::string dir = text::trim(env::get("SYNC_DIR").value_or(""));
  if (!dir.empty()) return dir;
  return (fs::path(env::program_dir()) / "sync").string();
}

std::string key_path() { return (fs::path(sync_dir()) / "node_key.pem").string(); }
std::string seal_key_path() { return (fs::path(sync_dir()) / "seal_x25519.pem").string(); }

Key load_or_create_key() { return load_or_create(key_path(), signing::new_signing_key); }
Key load_or_create_seal_key() { return load_or_create(seal_key_path(), seal::new_private_key); }

void _drop_keys() {
  for (const std::string& p : {key_path(), seal_key_path()}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw std::runtime_error("Could not delete " + p + ": " + ec.message());
  }
}

std::string store_id(db::Session* db) {
  std::string id = setting_text("sync_store_id", db);
  if (!id.empty()) return id;
  id = uuid4();
  settings_repo::set_setting("sync_store_id", id, db);
  return id;
}

Config config(db::Session* db) {
  return db::with_session(db, [](db::Session& s) {
    Config c;
    c.store_id = setting_text("sync_store_id", &s);
    c.hub_url = setting_text("sync_hub_url", &s);
    const std::string urls = setting_text("sync_hub_urls", &s);
    try {
      const Json list = Json::parse(urls.empty() ? "[]" : urls);
      if (list.is_array())
        for (const auto& u : list)
          if (u.is_string()) c.hub_urls.push_back(u.get<std::string>());
    } catch (const std::exception&) {
      c.hub_urls.clear();
    }
    c.hub_seal_key = setting_text("sync_hub_seal_key", &s);
    c.hub_ca_pem = setting_text("sync_hub_ca_pem", &s);
    c.node_id = setting_text("sync_node_id", &s);
    c.store_code = setting_text("sync_store_code", &s);
    c.store_name = setting_text("sync_store_name", &s);
    c.hub_name = setting_text("sync_hub_name", &s);
    c.paired_at = setting_text("sync_paired_at", &s);
    return c;
  });
}

bool is_paired(db::Session* db) {
  const Config c = config(db);
  if (c.hub_url.empty() || c.node_id.empty() || c.hub_seal_key.empty()) return false;
  std::error_code ec;
  return fs::exists(key_path(), ec);
}

void unpair() {
  {
    db::Session s;
    for (const auto& key : kSettingKeys) settings_repo::set_setting(key, std::nullopt, &s);
    s.exec("DELETE FROM sync_remote.state");
    s.exec("DELETE FROM sync_remote.documents");
    s.exec("DELETE FROM sync_remote.stores");
    s.commit();
  }
  _drop_keys();
}

// ------------------------------------------------------------ transport

ParsedUrl parse_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest = url;
  const auto sep = rest.find("://");
  if (sep != std::string_view::npos) {
    out.scheme = text::lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  out.netloc = std::string(rest);
  std::string_view host = rest;
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  out.host = text::lower(host);
  return out;
}

bool is_private_host(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  for (std::string_view suffix : {".local", ".lan", ".internal", ".home"})
    if (ends_with(host, suffix)) return true;
  if (host.find('.') == std::string_view::npos) return true;
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::optional<std::string> via(std::string_view url) {
  if (url.empty()) return std::nullopt;
  return is_private_host(parse_url(url).host) ? "local network" : "relay";
}

std::string _url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::vector<std::string> _ordered_urls(const Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.hub_url.empty()) out.push_back(cfg.hub_url);
  for (const auto& u : cfg.hub_urls)
    if (u != cfg.hub_url && !u.empty()) out.push_back(u);
  return out;
}

TlsRule _verify_for(std::string_view url, std::string_view ca_pem) {
  const ParsedUrl p = parse_url(url);
  if (p.scheme != "https") return {http::Request::Tls::none, ""};
  if (!is_private_host(p.host)) return {http::Request::Tls::standard, ""};
  if (ca_pem.empty()) throw HubError("No pinned certificate for this Hub. Link again with a fresh link key.");
  return {http::Request::Tls::pinned_ca, std::string(ca_pem)};
}

std::string _fetch_pinned_ca(std::string_view base, std::string_view pin) {
  const http::Response res = http::send(hub_call("GET", _url(base, "/api/link/ca"), {http::Request::Tls::none, ""}));
  if (!res.ok) throw std::runtime_error(res.error_kind.empty() ? res.error : res.error_kind);
  if (res.status < 200 || res.status > 299)
    throw std::runtime_error("certificate fetch answered " + std::to_string(res.status));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(res.body.data(), static_cast<int>(res.body.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) throw std::runtime_error("unreadable certificate");
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) throw std::runtime_error("unreadable certificate");
  const std::string digest = security::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), len));
  OPENSSL_free(der);
  if (digest != pin)
    throw HubError(
        "The Hub at that address is NOT the one this link key was made for (certificate mismatch). Don't link; "
        "check the address.");
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Json request(std::string_view method, std::string_view path, const Json& payload, Config* cfg, Key key) {
  Config own;
  if (!cfg) {
    own = config();
    cfg = &own;
  }
  if (!key) key = load_or_create_key();
  const std::string shared = seal::shared_key(load_or_create_seal_key(), cfg->hub_seal_key);
  const std::string plaintext = (payload.is_null() ? Json::object() : payload).dump(-1, ' ', true);
  const std::string body = seal::seal(shared, plaintext, method, path, "req");

  std::string last_failure;
  bool unopenable = false;
  for (const std::string& base : _ordered_urls(*cfg)) {
    const TlsRule rule = _verify_for(base, cfg->hub_ca_pem);
    const std::string authority = parse_url(base).netloc;
    http::Request req = hub_call(std::string(method), _url(base, path), rule);
    req.body = body;
    req.headers = signing::sign_headers(key, cfg->node_id, method, path, body);
    req.headers.emplace_back("Content-Type", std::string(seal::CONTENT_TYPE));
    const http::Response res = http::send(req);
    if (!res.ok) {
      last_failure = authority + ": " + res.error_kind;
      continue;
    }
    if (is_relay_status(res.status)) {
      last_failure = authority + ": relay answered " + std::to_string(res.status);
      continue;
    }
    if (res.status >= 400) {
      // Only the Hub's own refusal (a JSON object) ends the call; anything
      // else answered from an address that isn't the Hub.
      if (auto obj = json_object(res.body)) {
        std::string detail = detail_text(*obj);
        if (!obj->contains("detail")) detail = first_chars(res.body, 200);
        throw HubError("Hub refused (" + std::to_string(res.status) + "): " + detail);
      }
      last_failure = authority + ": answered " + std::to_string(res.status) + " " + first_chars(res.body, 200);
      continue;
    }
    Json reply;
    try {
      const std::string opened = seal::open_(shared, res.body, method, path, "resp");
      reply = Json::parse(opened);
    } catch (const std::exception&) {
      // Not our Hub (or tampered with): try the next address.
      unopenable = true;
      last_failure = authority + ": reply could not be opened";
      continue;
    }
    if (base != cfg->hub_url) {
      settings_repo::set_setting("sync_hub_url", base);
      cfg->hub_url = base;
    }
    return reply;
  }
  if (unopenable) throw HubError("The Hub's reply could not be opened -- wrong Hub, or tampered with.");
  if (last_failure.empty()) throw HubUnreachable("Hub unreachable");
  throw HubUnreachable("Hub unreachable (" + last_failure + ")");
}

// ------------------------------------------------------------ pairing

Json pair(std::string_view link_key_text, std::string_view store_name) {
  if (!doc_crypto::is_enabled()) throw DomainError(NO_KEY_FOR_LINK);
  const linkkey::Decoded lk = linkkey::decode(link_key_text);
  db::Session s;
  const std::string sid = store_id(&s);
  _drop_keys();
  const Key sign_key = load_or_create_key();
  const Key seal_key = load_or_create_seal_key();
  const std::string shared = seal::shared_key(seal_key, lk.hub_seal_key);

  Json inner{{"invite_code", lk.code},
             {"public_key", signing::public_key_text(sign_key)},
             {"store_id", sid},
             {"store_name", std::string(store_name)},
             {"pos_version", std::string(POS_VERSION)},
             {"contract", std::string(contract::CONTRACT)}};
  const Json outer{{"x", seal::public_text(seal_key)},
                   {"box", signing::b64(seal::seal(shared, inner.dump(-1, ' ', true), "POST", kPairPath, "req"))}};
  const std::string outer_text = outer.dump(-1, ' ', true);

  std::vector<std::string> problems;
  std::string ca_pem;
  std::optional<Json> reply;
  std::string used;
  bool unopenable = false;
  for (const std::string& base : lk.urls) {
    const ParsedUrl p = parse_url(base);
    http::Response res;
    try {
      if (p.scheme == "https" && is_private_host(p.host)) {
        if (lk.ca_sha256.empty()) throw HubError("That link key has no certificate pin. Make a new one on the Hub.");
        if (ca_pem.empty()) ca_pem = _fetch_pinned_ca(base, lk.ca_sha256);
      }
      http::Request req = hub_call("POST", _url(base, kPairPath), _verify_for(base, ca_pem));
      req.body = outer_text;
      req.headers.emplace_back("Content-Type", "application/json");
      res = http::send(req);
      if (!res.ok) throw std::runtime_error(res.error_kind);
    } catch (const HubError&) {
      throw;
    } catch (const std::exception& e) {
      problems.push_back(p.netloc + ": " + e.what());
      continue;
    }
    if (is_relay_status(res.status)) {
      problems.push_back(p.netloc + ": relay answered " + std::to_string(res.status));
      continue;
    }
    if (res.status >= 400) {
      if (auto obj = json_object(res.body)) {
        const std::string detail = detail_text(*obj);
        throw HubError(detail.empty() ? "Hub refused the link (" + std::to_string(res.status) + ")." : detail);
      }
      problems.push_back(p.netloc + ": answered " + std::to_string(res.status) + " " + first_chars(res.body, 200));
      continue;
    }
    try {
      const Json answer = Json::parse(res.body);
      const std::string box = signing::unb64(answer.at("box").get<std::string>());
      reply = Json::parse(seal::open_(shared, box, "POST", kPairPath, "resp"));
    } catch (const std::exception&) {
      // An address that isn't this Hub doesn't end the pairing.
      unopenable = true;
      problems.push_back(p.netloc + ": reply could not be opened");
      continue;
    }
    used = base;
    break;
  }
  if (!reply) {
    if (unopenable) throw HubError("The Hub's reply could not be opened -- that link key isn't from this Hub.");
    throw HubError("Couldn't reach the Hub at any address in the link key (" + text::join(problems, "; ") + ").");
  }

  // Every value is built before the first write.
  if (!reply->is_object()) throw std::runtime_error("The Hub's pairing reply is not a JSON object.");
  auto member_text = [&](const char* name, bool required) -> std::string {
    auto it = reply->find(name);
    if (it == reply->end() || it->is_null()) {
      if (required) throw std::runtime_error(std::string("The Hub's pairing reply lacks ") + name + ".");
      return "";
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  const std::string node_id = member_text("node_id", true);
  const std::string store_code = member_text("store_code", true);
  const std::string hub_store_name = member_text("store_name", true);
  const std::string hub_name = member_text("hub_name", false);
  Json urls = Json::array();
  if (auto it = reply->find("hub_urls"); it != reply->end() && it->is_array() && !it->empty()) urls = *it;
  else urls = lk.urls;

  settings_repo::set_setting("sync_hub_url", used, &s);
  settings_repo::set_setting("sync_hub_urls", urls.dump(-1, ' ', true), &s);
  settings_repo::set_setting("sync_hub_seal_key", lk.hub_seal_key, &s);
  settings_repo::set_setting("sync_hub_ca_pem",
                             ca_pem.empty() ? settings_repo::SettingValue(std::nullopt) : settings_repo::SettingValue(ca_pem),
                             &s);
  settings_repo::set_setting("sync_node_id", node_id, &s);
  settings_repo::set_setting("sync_store_code", store_code, &s);
  settings_repo::set_setting("sync_store_name", hub_store_name, &s);
  settings_repo::set_setting("sync_hub_name", hub_name, &s);
  settings_repo::set_setting("sync_paired_at", utc_now_text(), &s);

  s.exec("DELETE FROM sync_remote.state");
  s.exec("DELETE FROM sync_remote.documents");
  s.exec("DELETE FROM sync_remote.stores");
  s.commit();
  return *reply;
}

}  // namespace corvance::sync::hubclient
