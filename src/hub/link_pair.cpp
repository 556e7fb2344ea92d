// The store API's pairing: the CA hand-out, store codes, and pairing a
// store by a sealed invite.
#include "hub/linkapi.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "hub/audit.h"
#include "hub/keys.h"
#include "hub/link_shared.h"
#include "hub/rows.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"

namespace corvance::hub_linkapi {

namespace seal = sync::seal;
namespace signing = sync::signing;

namespace {

// An empty address becomes nullopt, so the audit rows carry no address rather than an empty text.
std::optional<std::string> peer(const api::Request& req) {
  if (req.remote_addr.empty()) return std::nullopt;
  return req.remote_addr;
}

}  // namespace

// Uppercases first and filters after, so `limit` counts the code points kept from the uppercased
// text: "ab-12 c" with limit 4 gives "AB12". The root locale keeps the result independent of the
// machine's language settings, which a hash built on it needs.
std::string upper_alnum(std::string_view text, std::size_t limit) {
  icu::UnicodeString upper =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  upper.toUpper(icu::Locale::getRoot());
  icu::UnicodeString kept;
  std::size_t count = 0;
  for (int32_t i = 0; i < upper.length() && count < limit;) {
    const UChar32 c = upper.char32At(i);
    // Any character with a numeric type passes, so "½" is kept as well as plain digits.
    if (u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      kept.append(c);
      ++count;
    }
    // Steps two units over a surrogate pair, so a character outside the basic plane is read once
    // and whole.
    i += U16_LENGTH(c);
  }
  std::string utf8;
  kept.toUTF8String(utf8);
  return utf8;
}

// Hashes the normalised code, so "ab-12" and "AB12" find the same invite. A change to upper_alnum
// would leave stored hashes unmatched.
std::string hash_code(std::string_view code) { return security::sha256_hex(upper_alnum(code)); }

// Strict by design: an unknown member or a value that isn't text throws, and pair() turns that
// into its general refusal. Only pos_version may be absent.
PairBody parse_pair_body(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("not an object");
  PairBody b;
  const std::pair<const char*, std::string*> fields[] = {
      {"invite_code", &b.invite_code}, {"public_key", &b.public_key}, {"store_id", &b.store_id},
      {"store_name", &b.store_name},   {"pos_version", &b.pos_version}, {"contract", &b.contract}};
  for (const auto& [k, v] : value.items()) {
    auto f = std::find_if(std::begin(fields), std::end(fields), [&](const auto& p) { return k == p.first; });
    if (f == std::end(fields)) throw std::invalid_argument("unknown member " + k);
    if (!v.is_string()) throw std::invalid_argument(k + " is not text");
    *f->second = v.get<std::string>();
  }
  // Checks presence only; an empty text gets through here.
  for (const char* required : {"invite_code", "public_key", "store_id", "store_name", "contract"})
    if (!value.contains(required)) throw std::invalid_argument(std::string(required) + " is missing");
  return b;
}

api::Response ca_certificate(api::Request&) {
  auto pem = hub_keys::ca_pem();
  if (!pem || pem->empty()) throw NotFound("This Hub isn't serving TLS.");
  return api::Response::text(200, *pem, "application/x-pem-file");
}

// ------------------------------------------------------------ pairing

api::Response pair(api::Request& req) {
  if (req.body.size() > MAX_PAIR_BODY) throw HttpError(413, "Request body too large.");
  std::string x, key, sealed_box;
  PairBody body;
  // Every step that depends on the sender's bytes sits in this block, so a bad key, a box that
  // won't open and a malformed body all get the same answer. Only too deep nesting is told apart.
  try {
    const Json outer = api::parse_json(req.body);
    if (!outer.is_object() || !outer.contains("x") || !outer.contains("box"))
      throw std::invalid_argument("no x or box");
    const Json& xv = outer["x"];
    // An x that isn't text is passed on as its JSON form, 5 as "5", and left to shared_key to
    // judge.
    x = xv.is_string() ? xv.get<std::string>() : xv.dump();
    // The same key opens the request and later seals the reply, while x itself is kept as the
    // node's seal_key.
    key = seal::shared_key(hub_keys::seal_private_key(), x);
    const Json& box = outer["box"];
    if (!box.is_string()) throw std::invalid_argument("box is not text");
    sealed_box = signing::unb64(box.get<std::string>());
    const std::string plain = seal::open_(key, sealed_box, "POST", req.path, "req");
    body = parse_pair_body(api::parse_json(plain));
  } catch (const api::JsonTooDeep&) {
    throw DomainError(TOO_DEEP);
  } catch (const std::exception&) {
    throw DomainError(PAIR_DAMAGED);
  }
  const std::optional<std::string> ip = peer(req);

  if (!supported_contract(body.contract))
    throw DomainError("This Hub doesn't speak " + body.contract + ". Update the Hub.");
  // Texts the node's columns can't hold are refused before anything is
  // written, rather than failing half-way through.
  if (unicode::decode_utf8(body.store_id).size() > 36 || unicode::decode_utf8(body.public_key).size() > 80 ||
      unicode::decode_utf8(x).size() > 80 || unicode::decode_utf8(body.pos_version).size() > 40)
    throw DomainError("The store's pairing details are too long for this Hub.");

  db::Session db;
  const Timestamp now = utc_now();
  // Locked, so a second redemption of the same invite waits and then sees
  // it used.
  auto inv = db.exec("SELECT * FROM invites WHERE code_hash = $1 ORDER BY id LIMIT 1 FOR UPDATE",
                     hash_code(body.invite_code));
  // Unknown, used and expired codes share one refusal. The comparison is strict, so an invite
  // expiring exactly at `now` still counts.
  std::optional<hub::Invite> invite;
  if (!inv.empty()) invite = db::read_row<hub::Invite>(inv[0]);
  if (!invite || invite->used_at || invite->expires_at < now) {
    // Rolling back releases the invite's row lock. The audit record then needs its own commit,
    // since the throw that follows would otherwise lose it.
    db.rollback();
    hub_audit::record(db, "link.pair_refused", unicode::cut(body.store_name, 120),
                      "bad, used or expired invite code", ip);
    db.commit();
    throw DomainError(INVITE_REFUSED);
  }

  // Revoked nodes are found too, which gives three cases: no row means a new node, a live one is a
  // conflict, and a revoked one is taken over below.
  auto same = db.exec("SELECT * FROM nodes WHERE store_id = $1", body.store_id);
  std::optional<hub::Node> node;
  if (!same.empty()) node = db::read_row<hub::Node>(same[0]);
  if (node && !node->revoked_at)
    throw Conflict("This store is already linked as " + node->code +
                             ". Revoke it on the Hub first if this PC replaces it.");
  // Shared by the look-up below and both unique-violation handlers. The look-up leaves out the
  // node being revived, so an invite carrying the code that node already had isn't refused.
  const std::string code_taken = "Store code " + invite->store_code + " is already in use on this Hub.";
  // A revoked node of another store still holds its code (codes are unique
  // over all nodes): refused the same way as a live one.
  if (!db.exec("SELECT 1 FROM nodes WHERE code = $1 AND ($2::text IS NULL OR id::text <> $2::text)", invite->store_code,
               node ? std::optional<std::string>(node->id) : std::nullopt)
           .empty())
    throw Conflict(code_taken);

  // A revived node keeps its id, so documents stored with that id as owner_node still belong to
  // it.
  const bool revive = node.has_value();
  if (!revive) {
    node = hub::Node{};
    node->id = uuid4();
    node->store_id = body.store_id;
  }
  node->revoked_at.reset();
  // Code and name come from the invite, not from the store; the name the store sent is used only
  // in the refusal's audit record.
  node->code = invite->store_code;
  node->name = invite->store_name;
  node->public_key = body.public_key;
  node->seal_key = x;
  node->pos_version = body.pos_version;
  node->contract = body.contract;
  node->paired_at = now;
  try {
    *node = revive ? hub::update(db, *node) : hub::insert(db, *node);
  } catch (const db::DbError& e) {
    // Another pairing of this store or this code got there first.
    if (e.is_unique_violation()) throw Conflict(code_taken);
    throw;
  }
  // Written in the same transaction as the node, and after it because used_by_node needs its id.
  // Either both are kept or neither is.
  invite->used_at = utc_now();
  invite->used_by_node = node->id;
  hub::update(db, *invite);
  hub_audit::record(db, "link.pair", "store " + node->code,
                    node->name + " linked (POS " + body.pos_version + ")", ip);

  // The whole reply is built and sealed before the one commit: a failure
  // here leaves no node paired and no invite used.
  auto hub_name = db.exec("SELECT value FROM hub_settings WHERE key = 'hub_name'");
  Json reply = Json::object();
  reply["node_id"] = node->id;
  reply["store_code"] = node->code;
  reply["store_name"] = node->name;
  // A missing row and a null value both give an empty name.
  reply["hub_name"] = hub_name.empty() || hub_name[0]["value"].is_null() ? std::string() : hub_name[0]["value"].text();
  reply["hub_urls"] = urls();
  reply["company_key"] = company_key(db);
  // Marked "resp" where the request was opened as "req", with a binding derived from the sealed
  // request, so the reply is tied to this one exchange.
  const std::string sealed =
      seal::seal(key, dumps(reply, true), "POST", req.path, "resp", seal::reply_binding(sealed_box));
  try {
    // PostgreSQL can report a deferred constraint only at commit, so a unique violation here gets
    // the same answer as one at the write.
    db.commit();
  } catch (const db::DbError& e) {
    if (e.is_unique_violation()) throw Conflict(code_taken);
    throw;
  }
  // The outer JSON holds only the box; the node id and company key travel inside it.
  return api::json_response(api::to_json(PairReplyOut{.box = signing::b64(sealed)}));
}

}  // namespace corvance::hub_linkapi
