/*
 * Links a store to its Hub and carries the store's later calls to it. pair() spends a link key: it
 * makes two private keys, trades sealed messages with the Hub, then saves the keys as files and
 * the link as settings. request() reads those back through config(), seals and signs the payload,
 * and tries the known addresses in turn until one gives a reply that opens. TLS rules follow from
 * the address: plain http has none, private hosts use the certificate pinned at pairing, other
 * hosts the standard check. unpair() clears the settings and received records, then deletes the
 * key files.
 */
#include "integrations/sync/hubclient.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/json_nesting.h"
#include "core/doc_crypto.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/repository/settings_repo.h"
#include "core/encoding.h"
#include "integrations/sync/bans.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/linkkey.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/wire.h"
#include "integrations/tls/tls_cert.h"

namespace corvance::sync::hubclient {

namespace fs = std::filesystem;

namespace {

// The settings that make up a link; unpair() clears them all in one transaction. "sync_store_id"
// is left out on purpose of the list's use: it belongs to the store, not the link, so a later
// pairing sends the same id again.
const std::vector<std::string> kSettingKeys = {
    "sync_hub_url",   "sync_hub_urls",   "sync_hub_seal_key", "sync_hub_ca_pem", "sync_node_id",
    "sync_store_code", "sync_store_name", "sync_hub_name",     "sync_paired_at"};

// Gateway statuses: something in front of the Hub answered, not the Hub. Callers test this before
// the general 400 check, so such a body is not searched for a refusal and the next address is
// tried.
bool is_relay_status(int status) { return status == 502 || status == 503 || status == 504 || status == 530; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  // Only the input stream is tested: an empty file sets the fail bit on the output stream, and
  // gives "" here instead of an error.
  if (in.bad()) throw std::runtime_error("Could not read " + path);
  return out.str();
}

Key load_or_create(const std::string& path, Key (*make)()) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present. It then fails
  // in read_file with an error, where a plain exists() would lead to a new key being made in its
  // place.
  if (fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec)) return seal::load_private_pem(read_file(path));
  fs::create_directories(fs::path(path).parent_path());
  Key key = make();
  tls_cert::write_file_atomic(path, seal::private_pem(key), 0600);
  return key;
}

std::string setting_text(std::string_view key, db::Session* db) {
  // A missing setting and an empty one read the same, which is why callers such as is_paired() and
  // store_id() test for "" alone.
  return settings_repo::get_setting(key, std::nullopt, db).value_or("");
}

// A JSON value from outside, or none when the text isn't JSON or nests
// deeper than `depth`.
std::optional<Json> parse_capped(std::string_view text, std::size_t depth = MAX_REPLY_DEPTH) {
  // Depth is measured on the raw text, so a reply nested too deep is turned away before any value
  // is built from it.
  if (nesting_past(text, depth)) return std::nullopt;
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The refusal of an error body in the Hub's own form, a JSON object, with
// its "detail" ("" when it has none); none for anything else (an HTML page
// from a proxy, say).
std::optional<std::string> refusal_detail(const std::string& body) {
  const std::optional<Json> j = parse_capped(body);
  if (!j || !j->is_object()) return std::nullopt;
  auto d = j->find("detail");
  // "" and none mean different things to callers: "" is still a refusal and gives "Hub refused
  // (409).", while none leaves the status as a plain failure of that address.
  if (d == j->end() || d->is_null()) return "";
  return d->is_string() ? d->get<std::string>() : d->dump();
}

// Whoever answered chose this text: one line of printable characters, cut
// short, is all of it the admin sees.
std::string short_reason(std::string_view text) {
  std::u32string kept;
  // Works on code points, not bytes, so the cut below can't split a character. A run of spaces and
  // control characters becomes one space and a leading run vanishes: "\r\n a\t\tb" gives "a b".
  for (char32_t c : unicode::decode_utf8(text)) {
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    if (control || unicode::is_space(c)) {
      if (!kept.empty() && kept.back() != U' ') kept.push_back(U' ');
    } else {
      kept.push_back(c);
    }
  }
  while (!kept.empty() && kept.back() == U' ') kept.pop_back();
  constexpr std::size_t kMax = 160;
  // The dots come on top of the limit: 161 characters are shown as the first 160 and "...", while
  // exactly 160 pass unchanged.
  if (kept.size() > kMax) return unicode::encode_utf8(kept.substr(0, kMax)) + "...";
  return unicode::encode_utf8(kept);
}

// "<what> (409): reason", or "<what> (409)." when the refusal gave none.
std::string refusal_message(std::string_view what, int status, const std::string& detail) {
  const std::string reason = short_reason(detail);
  return std::string(what) + " (" + std::to_string(status) + ")" + (reason.empty() ? "." : ": " + reason);
}

// Nothing is served at that path: whatever answered is not a Hub, whatever
// its body says.
bool is_not_found(int status) { return status == 404 || status == 405; }

// The settings shared by all calls to a Hub: reply size, time limits and TLS rule. Body and
// headers are left to the caller.
http::Request hub_call(std::string method, std::string url, const TlsRule& rule) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.limits = {.max_reply_bytes = MAX_REPLY_BYTES,
                .connect_seconds = CONNECT_TIMEOUT,
                .stall_seconds = READ_TIMEOUT,
                .deadline_seconds = call_deadline()};
  req.tls = rule.tls;
  req.ca_pem = rule.ca_pem;
  // A cycle makes a call per page: one connection (and TLS handshake) for
  // them all.
  req.keep_alive = true;
  return req;
}

// One pairing at a time in this process: a second one would spend another
// key pair on the same invite and could leave key files the Hub never saw.
std::mutex g_pairing;

// New key files wait beside the live ones until the Hub has taken the keys.
std::string pending_path(const std::string& path) { return path + ".pending"; }

void drop_pending() {
  // Errors are swallowed because this runs from PendingGuard's destructor, possibly while another
  // exception is on its way; a file that isn't there is the normal case after an early failure.
  for (const std::string& p : {pending_path(key_path()), pending_path(seal_key_path())}) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace

// Nineteen characters is the length of YYYY-MM-DDTHH:MM:SS, so a fraction or offset after the
// seconds is cut off.
std::string utc_now_text() { return to_iso(utc_now()).substr(0, 19); }

double call_deadline() {
  const std::string t = text::trim(env::get("SYNC_CALL_DEADLINE_SECONDS").value_or(""));
  if (t.empty()) return CALL_DEADLINE;
  try {
    std::size_t used = 0;
    const double v = std::stod(t, &used);
    // The whole text must be a number: for "45s" stod stops after 2 of 3 characters and the
    // default applies. Zero, negative values and NaN fail the range test, and 86400 seconds, one
    // day, is the largest value taken.
    if (used == t.size() && v > 0 && v <= 86400) return v;
  } catch (const std::exception&) {
  }
  return CALL_DEADLINE;
}

const std::vector<std::string>& SETTING_KEYS() { return kSettingKeys; }

// ------------------------------------------------------------ identity

std::string sync_dir() {
  // Read anew on each call, and blank counts as unset. Both key paths and their ".pending"
  // partners hang on this folder, so changing it makes a linked store look unlinked until its key
  // files are there too.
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
    // A file already gone is no error, so unlinking twice works. Any other failure is thrown,
    // since a private key would stay on disk unnoticed.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw std::runtime_error("Could not delete " + p + ": " + ec.message());
  }
}

// Made on first use and then kept. The new id is written through the given session, so with a
// caller's own transaction it lasts only once that caller commits.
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
      // An empty setting is read as an empty list, and entries that aren't strings are skipped.
      const Json list = Json::parse(urls.empty() ? "[]" : urls);
      if (list.is_array())
        for (const auto& u : list)
          if (u.is_string()) c.hub_urls.push_back(u.get<std::string>());
    } catch (const std::exception&) {
      // A list that can't be parsed costs only the alternative addresses; hub_url is a setting of
      // its own and still works.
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
  // Settings alone don't make a link. The signing key file must exist as well, so a database
  // restored without its key files reads as not paired and can be linked again.
  if (c.hub_url.empty() || c.node_id.empty() || c.hub_seal_key.empty()) return false;
  std::error_code ec;
  return fs::exists(key_path(), ec);
}

void unpair() {
  {
    db::Session s;
    // Settings and received records go in one transaction, so no reader finds records of a Hub the
    // store no longer names.
    for (const auto& key : kSettingKeys) settings_repo::set_setting(key, std::nullopt, &s);
    s.exec("DELETE FROM sync_remote.state");
    s.exec("DELETE FROM sync_remote.documents");
    s.exec("DELETE FROM sync_remote.stores");
    s.commit();
  }
  // The keys go last, after the commit. If deleting a file fails, the store is already unlinked in
  // its settings; the other order could leave a link whose keys are gone.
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
    // A bracketed IPv6 address has colons of its own, so it ends at ']' and not at the first ':'.
    // In "[::1]:8443" the bracket is at 4 and the three characters from 1 are "::1". Without a
    // closing bracket the rest is taken.
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  out.host = text::lower(host);
  return out;
}

std::string base_url(std::string_view url) {
  const ParsedUrl p = parse_url(url);
  if ((p.scheme != "http" && p.scheme != "https") || p.host.empty()) return "";
  return p.scheme + "://" + p.netloc;
}

// This answer picks the TLS rule in _verify_for() as well as the label in via(). Widening it moves
// hosts from the standard certificate check to the pinned one, which fails with an error when no
// certificate was stored.
bool is_private_host(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  for (std::string_view suffix : {".local", ".lan", ".internal", ".home"})
    if (ends_with(host, suffix)) return true;
  if (host.find('.') == std::string_view::npos) return true;
  // inet_pton needs a terminated string, which a view doesn't promise. An address written as
  // numbers counts as private whatever its range.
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
  // The address that last worked goes first, as request() stores it in hub_url; its copy in the
  // list is skipped so it isn't tried twice in one call.
  if (!cfg.hub_url.empty()) out.push_back(cfg.hub_url);
  for (const auto& u : cfg.hub_urls)
    if (u != cfg.hub_url && !u.empty()) out.push_back(u);
  return out;
}

TlsRule _verify_for(std::string_view url, std::string_view ca_pem) {
  const ParsedUrl p = parse_url(url);
  if (p.scheme != "https") return {http::Request::Tls::none, ""};
  if (!is_private_host(p.host)) return {http::Request::Tls::standard, ""};
  // Thrown and not skipped: in request() this ends the whole call, even when other addresses are
  // left to try.
  if (ca_pem.empty()) throw HubError("No pinned certificate for this Hub. Link again with a fresh link key.");
  return {http::Request::Tls::pinned_ca, std::string(ca_pem)};
}

std::string _fetch_pinned_ca(std::string_view base, std::string_view pin) {
  // No certificate is known yet, so the fetch itself checks none. What ties the answer to the Hub
  // is the digest comparison below, against the pin carried in the link key.
  const http::Response res = http::send(hub_call("GET", _url(base, wire::CA_PATH), {http::Request::Tls::none, ""}));
  // Failures up to the digest check are plain runtime errors, which pair() notes before it moves
  // on to the next address.
  if (!res.ok) throw std::runtime_error(res.error_kind.empty() ? res.error : res.error_kind);
  if (res.status < 200 || res.status > 299)
    throw std::runtime_error("certificate fetch answered " + std::to_string(res.status));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(res.body.data(), static_cast<int>(res.body.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) throw std::runtime_error("unreadable certificate");
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the output itself, so it has to be released with
  // OPENSSL_free.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) throw std::runtime_error("unreadable certificate");
  // The digest covers the binary DER form, so line breaks or text around the PEM block don't
  // change it.
  const std::string digest = security::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), len));
  OPENSSL_free(der);
  // A HubError, unlike the errors above: pair() lets it through, so a mismatch ends the pairing
  // instead of trying another address.
  if (digest != pin)
    throw HubError(
        "The Hub at that address is NOT the one this link key was made for (certificate mismatch). Don't link; "
        "check the address.");
  // The checked certificate is written out afresh, so whatever else the body held, further
  // certificates included, is left behind.
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Json request(std::string_view method, std::string_view path, const Json& payload, Config* cfg, Key key) {
  // A null payload is sent as an empty object. The text is compact, with characters outside ASCII
  // escaped.
  return request(method, path, JsonText{(payload.is_null() ? Json::object() : payload).dump(-1, ' ', true)}, cfg,
                 std::move(key));
}

Json request(std::string_view method, std::string_view path, const JsonText& payload, Config* cfg, Key key) {
  std::optional<Json> reply;
  request(method, path, payload, cfg, std::move(key), [&](const std::string& opened) {
    reply = parse_capped(opened);
    return reply.has_value();
  });
  // The call above returns only after its reader has accepted the reply, and throws otherwise, so
  // there is a value here.
  return std::move(*reply);
}

void request(std::string_view method, std::string_view path, const JsonText& payload, Config* cfg, Key key,
             const std::function<bool(const std::string& opened)>& read) {
  Config own;
  if (!cfg) {
    own = config();
    cfg = &own;
  }
  if (!key) key = load_or_create_key();
  const std::string shared = seal::shared_key(load_or_create_seal_key(), cfg->hub_seal_key);
  // Sealed once, and the same bytes go to each address, which lets one binding serve for all the
  // replies. It also means the Hub can receive a call twice, when it handled the first but the
  // reply was lost on the way.
  const std::string body = seal::seal(shared, payload.text, method, path, "req");
  // Only a reply sealed for this body opens: a recorded older one doesn't.
  const std::string binding = seal::reply_binding(body);

  std::string last_failure;
  std::optional<std::string> refusal;
  bool unopenable = false;
  for (const std::string& base : _ordered_urls(*cfg)) {
    const TlsRule rule = _verify_for(base, cfg->hub_ca_pem);
    const std::string authority = parse_url(base).netloc;
    http::Request req = hub_call(std::string(method), _url(base, path), rule);
    req.body = body;
    // The signature covers the sealed body, so the body must not change after this point.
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
      // A refusal can't be told from another server's error (it isn't
      // sealed), so the other addresses still get their turn; it is what
      // the user hears when none of them gives a real reply.
      last_failure = authority + ": answered " + std::to_string(res.status);
      // The first refusal is kept, and later ones don't replace it. A 404 or 405 is no refusal,
      // whatever its body holds.
      if (!is_not_found(res.status) && !refusal)
        if (auto detail = refusal_detail(res.body)) refusal = refusal_message("Hub refused", res.status, *detail);
      continue;
    }
    std::string opened;
    try {
      opened = seal::open_(shared, res.body, method, path, "resp", binding);
    } catch (const std::exception&) {
      // Not our Hub, tampered with, or an old reply played back.
      unopenable = true;
      last_failure = authority + ": reply could not be opened";
      continue;
    }
    // A reply that opened came from the holder of the Hub's key, so one the reader can't use ends
    // the call; another address would lead to the same Hub.
    if (!read(opened)) throw HubError("The Hub's reply could not be read.");
    // The address that worked is remembered, both in the settings and in the caller's Config. If A
    // is down and B answers, this call tried A, B and the next one tries B, A.
    if (base != cfg->hub_url) {
      settings_repo::set_setting("sync_hub_url", base);
      cfg->hub_url = base;
    }
    return;
  }
  // The most telling failure wins: a refusal in the Hub's form, then a reply that didn't open,
  // then plain unreachability. HubUnreachable is a type of its own, so callers can tell a Hub that
  // is away from one that said no.
  if (refusal) throw HubError(*refusal);
  if (unopenable) throw HubError("The Hub's reply could not be opened -- wrong Hub, or tampered with.");
  // Each failed attempt sets last_failure, so it is empty only when there was no address to try.
  if (last_failure.empty()) throw HubUnreachable("Hub unreachable");
  throw HubUnreachable("Hub unreachable (" + last_failure + ")");
}

// ------------------------------------------------------------ pairing

Json pair(std::string_view link_key_text, std::string_view store_name) {
  // A second pairing is turned down at once instead of waiting for the first to finish.
  std::unique_lock running(g_pairing, std::try_to_lock);
  if (!running.owns_lock()) throw PairingConflict(PAIRING_RUNNING);
  // Tested under the lock; before it, a pairing that finished in between would go unseen.
  if (is_paired()) throw PairingConflict(ALREADY_LINKED);
  if (!doc_crypto::is_enabled()) throw DomainError(NO_KEY_FOR_LINK);
  const linkkey::Decoded lk = linkkey::decode(link_key_text);
  std::string sid;
  {
    db::Session s;
    sid = store_id(&s);
    // Committed before the Hub is called, so a retry after a failed pairing sends the same store
    // id.
    s.commit();
  }
  // The link key's addresses name a Hub, not a page: only scheme, host and
  // port are used.
  std::vector<std::string> bases;
  std::vector<std::string> problems;
  for (const std::string& u : lk.urls) {
    const std::string base = base_url(u);
    // One unusable address doesn't end the pairing; it is only listed in the final message if no
    // other address works.
    if (base.empty()) problems.push_back(short_reason(parse_url(u).netloc) + ": not an http or https address");
    else if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  }

  // New keys, written beside the live files; they replace them only once
  // the Hub has taken them, so a refused or failed pairing leaves any
  // earlier key files as they were.
  const Key sign_key = signing::new_signing_key();
  const Key seal_key = seal::new_private_key();
  // Derived from the new seal key and the Hub key in the link key, so a reply that opens under it
  // shows that the answering server holds the matching private key.
  const std::string shared = seal::shared_key(seal_key, lk.hub_seal_key);
  fs::create_directories(sync_dir());
  struct PendingGuard {
    bool keep = false;
    ~PendingGuard() {
      // Covers each way out by exception until keep is set, so no half-finished key files stay
      // behind.
      if (!keep) drop_pending();
    }
  } pending;
  // Both files are written before the Hub is called: if the disk can't take them, the pairing
  // fails while the invite is still unspent.
  tls_cert::write_file_atomic(pending_path(key_path()), seal::private_pem(sign_key), 0600);
  tls_cert::write_file_atomic(pending_path(seal_key_path()), seal::private_pem(seal_key), 0600);

  // This call has no signed headers, as the Hub first learns the store's public key from this
  // message; the invite code vouches for the store instead.
  Json inner{{"invite_code", lk.code},
             {"public_key", signing::public_key_text(sign_key)},
             {"store_id", sid},
             {"store_name", std::string(store_name)},
             {"pos_version", std::string(POS_VERSION)},
             {"contract", std::string(contract::CONTRACT)}};
  const std::string box = seal::seal(shared, inner.dump(-1, ' ', true), "POST", wire::PAIR_PATH, "req");
  const std::string binding = seal::reply_binding(box);
  // The public half of the seal key travels outside the box, because the Hub needs it to derive
  // the shared key that opens the box.
  const Json outer{{"x", seal::public_text(seal_key)}, {"box", signing::b64(box)}};
  const std::string outer_text = outer.dump(-1, ' ', true);

  std::string ca_pem;
  std::optional<Json> reply;
  std::optional<std::string> refusal;
  std::string used;
  bool unopenable = false;
  for (const std::string& base : bases) {
    const ParsedUrl p = parse_url(base);
    const std::string authority = short_reason(p.netloc);
    http::Response res;
    try {
      if (p.scheme == "https" && is_private_host(p.host)) {
        if (lk.ca_sha256.empty()) throw HubError("That link key has no certificate pin. Make a new one on the Hub.");
        // Fetched once and reused for the other private addresses. It stays set even when a public
        // address answers in the end, and is then stored for later calls over the local network.
        if (ca_pem.empty()) ca_pem = _fetch_pinned_ca(base, lk.ca_sha256);
      }
      http::Request req = hub_call("POST", _url(base, wire::PAIR_PATH), _verify_for(base, ca_pem));
      req.body = outer_text;
      req.headers.emplace_back("Content-Type", "application/json");
      res = http::send(req);
      if (!res.ok) throw std::runtime_error(res.error_kind);
    } catch (const HubError&) {
      // A missing pin or a certificate mismatch ends the pairing; other errors only cost this
      // address its turn.
      throw;
    } catch (const std::exception& e) {
      problems.push_back(authority + ": " + short_reason(e.what()));
      continue;
    }
    if (is_relay_status(res.status)) {
      problems.push_back(authority + ": relay answered " + std::to_string(res.status));
      continue;
    }
    if (res.status >= 400) {
      // Never the body itself: the status and, from a refusal in the Hub's
      // form, its reason cut short. The other addresses still get a turn.
      problems.push_back(authority + ": answered " + std::to_string(res.status));
      if (!is_not_found(res.status) && !refusal)
        if (auto detail = refusal_detail(res.body)) refusal = refusal_message("Hub refused the link", res.status, *detail);
      continue;
    }
    try {
      const std::optional<Json> answer = parse_capped(res.body);
      if (!answer || !answer->is_object()) throw std::invalid_argument("not a JSON object");
      const std::string sealed = signing::unb64(answer->at("box").get<std::string>());
      // The binding ties the reply to this very box. A wrong shape, bad base64, a seal that
      // doesn't open and broken JSON all land in the same handler.
      reply = parse_capped(seal::open_(shared, sealed, "POST", wire::PAIR_PATH, "resp", binding));
      if (!reply) throw std::invalid_argument("not JSON");
    } catch (const std::exception&) {
      // An address that isn't this Hub doesn't end the pairing.
      reply.reset();
      unopenable = true;
      problems.push_back(authority + ": reply could not be opened");
      continue;
    }
    used = base;
    break;
  }
  if (!reply) {
    if (refusal) throw HubError(*refusal);
    if (unopenable) throw HubError("The Hub's reply could not be opened -- that link key isn't from this Hub.");
    throw HubError("Couldn't reach the Hub at any address in the link key (" + text::join(problems, "; ") + ").");
  }

  // Every value is built before the first write.
  if (!reply->is_object()) throw std::runtime_error("The Hub's pairing reply is not a JSON object.");
  // Null counts as missing. A member that isn't text is kept as its JSON text, so the number 12
  // becomes "12".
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
  std::string company_key;  // read as a pull reads it: text only
  if (auto it = reply->find("company_key"); it != reply->end() && it->is_string()) company_key = it->get<std::string>();
  Json urls = Json::array();
  // The Hub's own address list replaces the one in the link key; an absent or empty list falls
  // back to the link key's addresses.
  if (auto it = reply->find("hub_urls"); it != reply->end() && it->is_array() && !it->empty()) urls = *it;
  else urls = bases;

  // The Hub holds the new node: its keys become this store's key files.
  fs::rename(pending_path(key_path()), key_path());
  // The pending file lies in the same folder, so the rename replaces an older key file in one step
  // without copying.
  fs::rename(pending_path(seal_key_path()), seal_key_path());
  pending.keep = true;

  // The settings follow the key files. If the process stops in between, the store still reads as
  // unpaired, and the next pairing makes new keys.
  db::Session s;
  // The address that answered, not the first in the link key, so later calls begin with one known
  // to work.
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
  // The company key comes with the pairing, so the first publish already
  // fingerprints customers under it and the first pull finds it unchanged
  // (no second full push). Emptying the state below is the watermark reset
  // that a new key asks for.
  // A stored key that can't be opened here (a database restored from
  // another install) is replaced like any other.
  if (!company_key.empty() && bans::stored_key(&s).key != company_key) bans::store_key(company_key, &s);

  // Whatever an earlier link received goes in the same transaction that stores the new one, so old
  // records never show under the new Hub.
  s.exec("DELETE FROM sync_remote.state");
  s.exec("DELETE FROM sync_remote.documents");
  s.exec("DELETE FROM sync_remote.stores");
  s.commit();
  // The reply goes back whole, with the company key in it when the Hub sent one, so a caller has
  // to pick what it shows or logs.
  return *reply;
}

}  // namespace corvance::sync::hubclient
