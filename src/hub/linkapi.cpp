#include "hub/linkapi.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "core/errors.h"
#include "core/json_nesting.h"
#include "hub/auth.h"
#include "hub/keys.h"
#include "hub/link_shared.h"
#include "hub/relay.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"
#include "integrations/sync/wire.h"

namespace corvance::hub_linkapi {

namespace seal = sync::seal;
namespace signing = sync::signing;
namespace wire = sync::wire;

namespace {

std::string random_b64(std::size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes available");
  return signing::b64(raw);
}

}  // namespace

// Whether compact JSON text holds an escaped NUL character.
bool escapes_nul(std::string_view json) {
  for (std::size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') continue;
    if (json.compare(i + 1, 5, "u0000") == 0) return true;
    ++i;  // the escaped character
  }
  return false;
}

std::vector<std::string> urls() { return hub_relay::link_urls(); }

Json opened_object(const api::Request& req, const hub::Node& node) {
  Json body = _open(req, node);
  if (!body.is_object()) throw DomainError(NOT_AN_OBJECT);
  return body;
}

// As opened_object, for a body that lists documents, opened in place. The
// same refusals as _open.
sync::DocsText opened_docs(api::Request& req, const hub::Node& node, std::size_t most_docs, std::string& binding) {
  sync::DocsText out;
  try {
    const std::string key = _key_for(node);
    binding = seal::reply_binding(req.body);
    seal::open_in_place(key, req.body, req.method, req.path, "req");
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception&) {
    throw DomainError(NOT_OPENED);
  }
  const std::string_view plain = req.body;
  if (plain.empty()) {
    out.value = Json::object();
    return out;
  }
  if (nesting_past(plain, kMaxJsonDepth)) throw DomainError(TOO_DEEP);
  if (!sync::read_docs(plain, out, most_docs, MAX_OPENED_VALUES)) throw DomainError(NOT_OPENED);
  if (!out.value.is_object()) throw DomainError(NOT_AN_OBJECT);
  return out;
}

bool supported_contract(std::string_view contract) {
  return std::find(SUPPORTED_CONTRACTS.begin(), SUPPORTED_CONTRACTS.end(), contract) !=
         SUPPORTED_CONTRACTS.end();
}

// ------------------------------------------------------------ frame

std::string _key_for(const hub::Node& node) {
  if (!node.seal_key || node.seal_key->empty()) throw HttpError(426, NO_SEAL_KEY);
  return seal::shared_key(hub_keys::seal_private_key(), *node.seal_key);
}

Json _open(const api::Request& req, const hub::Node& node) {
  try {
    const std::string key = _key_for(node);
    const std::string plain = seal::open_(key, req.body, req.method, req.path, "req");
    if (plain.empty()) return Json::object();
    return api::parse_json(plain, {.max_values = MAX_OPENED_VALUES});
  } catch (const HttpError&) {
    throw;
  } catch (const api::JsonTooDeep&) {
    throw DomainError(TOO_DEEP);
  } catch (const api::JsonTooLarge&) {
    throw HttpError(413, "A call's body holds at most " + std::to_string(MAX_OPENED_VALUES) + " values.");
  } catch (const std::exception&) {
    throw DomainError(NOT_OPENED);
  }
}

api::Response reply_text(const api::Request& req, std::string_view key, const std::string& json) {
  // Bound to this request, so the store can't be handed an old reply. The
  // request body has opened by now, so it is a sealed body.
  return api::Response::text(200, seal::seal(key, json, req.method, req.path, "resp", seal::reply_binding(req.body)),
                             std::string(seal::CONTENT_TYPE));
}

api::Response reply_text(std::string_view key, const std::string& json, const api::Request& req,
                         std::string_view binding) {
  return api::Response::text(200, seal::seal(key, json, req.method, req.path, "resp", binding),
                             std::string(seal::CONTENT_TYPE));
}

api::Response _reply(const api::Request& req, std::string_view key, const Json& obj) {
  return reply_text(req, key, dumps(obj));
}

std::string company_key(db::Session& db) {
  auto read = [&]() -> std::string {
    auto r = db.exec(kCompanyKey);
    return r.empty() || r[0]["value"].is_null() ? std::string() : r[0]["value"].text();
  };
  if (std::string have = read(); !have.empty()) return have;
  // A concurrent first mint is waited for by the conflict; its committed
  // value then wins over ours, so every caller hands out the stored one.
  db.exec(
      "INSERT INTO hub_settings (key, value) VALUES ('company_key', $1) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value "
      "WHERE hub_settings.value IS NULL OR hub_settings.value = ''",
      random_b64(32));
  return read();
}

api::Router router() {
  // Signed calls carry sealed bodies both ways; only pairing answers JSON.
  // Each takes the body its callers send: pairing a small unsigned one, the
  // signed calls a whole push or page request.
  const api::AnswerDoc sealed = api::file_answer(std::string(seal::CONTENT_TYPE));
  // The signed calls must show their signature headers before their bodies
  // are read; pairing is unsigned and bounds its own body; the CA is open.
  // A store paired before replies were sealed is told to pair again (426).
  const api::RouteDoc signed_call{.answer = sealed,
                                  .max_body_bytes = hub_auth::MAX_SIGNED_BODY,
                                  .body_cost = kSignedBodyCost,
                                  .admission = hub_auth::SIGNED_CALL,
                                  .errors = {426}};
  auto path = [](std::string_view full) { return std::string(wire::route_of(full)); };
  return api::Router{{"GET", path(wire::CA_PATH), ca_certificate,
                      {.answer = api::file_answer("application/x-pem-file")}, "Get the Hub's CA certificate", {404}},
                     {"POST", path(wire::PAIR_PATH), pair,
                      {.answer = api::answer<PairReplyOut>(),
                       .max_body_bytes = MAX_PAIR_BODY,
                       .admission = hub_auth::UNSIGNED_CALL},
                      "Pair a store with the Hub using a link key"},
                     {"POST", path(wire::PUSH_PATH), push, signed_call, "Publish a store's changed records"},
                     {"POST", path(wire::ROLLUPS_PATH), rollups, signed_call, "Publish a store's daily figures"},
                     {"POST", path(wire::CHANGES_PATH), changes, signed_call,
                      "Read the other stores' records since a cursor"}};
}

}  // namespace corvance::hub_linkapi
