/*
 * Serves four admin routes that report on, disclose, accept and acknowledge the recovery key. A
 * handler checks the admin first, then gets its facts from key_escrow or doc_crypto and copies
 * them into the answer structs below, whose fields() tuples name the JSON keys. Disclosing,
 * entering and acknowledging leave an audit line; reading the status does not. Refusals are thrown
 * as Conflict or DomainError, so a handler that returns has done its work.
 */
#include "api/routers/recovery.h"

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/doc_crypto.h"
#include "core/errors.h"
#include "db/repository/settings_repo.h"
#include "integrations/security/key_escrow.h"

namespace corvance::api::routers::recovery {

namespace {

// Body of POST /key.
struct KeyEntry {
  static constexpr std::string_view model_name = "KeyEntry";
  std::string key{};
  static constexpr auto fields() {
    using M = KeyEntry;
    // Marked required, but what the text must look like is not checked here; that is left to
    // persist_passphrase, whose refusal enter_key turns into an error.
    return std::tuple{field("key", &M::key, required)};
  }
  static KeyEntry parse(Input& in) { return parse_model<KeyEntry>(in); }
};

// Body of POST /acknowledge.
struct Acknowledgement {
  static constexpr std::string_view model_name = "Acknowledgement";
  // Starts false and is not marked required, so a body that leaves it out counts as unconfirmed
  // and acknowledge refuses it.
  bool confirmed = false;
  static constexpr auto fields() {
    return std::tuple{field("confirmed", &Acknowledgement::confirmed)};
  }
  static Acknowledgement parse(Input& in) { return parse_model<Acknowledgement>(in); }
};

// ---- answers

// How the running key relates to the data in the database.
struct KeyState {
  // The model name differs from the struct's. key_escrow has a KeyState of its own, which
  // key_state_out copies into this one.
  static constexpr std::string_view model_name = "RecoveryKeyState";
  std::string status{};
  bool ok = true;
  std::string message{};
  static constexpr auto fields() {
    return std::tuple{field("status", &KeyState::status,
                            {.description = "ok, mismatch, unverifiable, unrecorded, no_key or unknown"}),
                      field("ok", &KeyState::ok), field("message", &KeyState::message)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Who confirmed the key was saved, and when; empty texts until someone has.
struct KeyAcknowledgement {
  static constexpr std::string_view model_name = "RecoveryKeyAcknowledgement";
  std::string acknowledged_at{}, acknowledged_by{};
  static constexpr auto fields() {
    return std::tuple{field("acknowledged_at", &KeyAcknowledgement::acknowledged_at),
                      field("acknowledged_by", &KeyAcknowledgement::acknowledged_by)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Answer of GET /status. It has no member for the key text, which GET /key alone gives out.
struct RecoveryStatus {
  static constexpr std::string_view model_name = "RecoveryStatus";
  bool enabled = false;
  std::string source{};
  bool escrowable = false, machine_bound = false;
  KeyState key_state{};
  KeyAcknowledgement acknowledgement{};
  std::string env_file{};
  static constexpr auto fields() {
    using M = RecoveryStatus;
    return std::tuple{field("enabled", &M::enabled), field("source", &M::source),
                      field("escrowable", &M::escrowable), field("machine_bound", &M::machine_bound),
                      field("key_state", &M::key_state), field("acknowledgement", &M::acknowledgement),
                      field("env_file", &M::env_file)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The recovery card's contents.
struct RecoveryKey {
  static constexpr std::string_view model_name = "RecoveryKey";
  std::string key{}, shop_name{}, check_value{};
  static constexpr auto fields() {
    using M = RecoveryKey;
    return std::tuple{field("key", &M::key), field("shop_name", &M::shop_name),
                      field("check_value", &M::check_value)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Answer of POST /key. enter_key throws unless applied is true, so a client that gets this answer
// must look at persisted, reason and env_file to learn whether the key was stored as well.
struct KeyEntered {
  static constexpr std::string_view model_name = "RecoveryKeyEntered";
  bool applied = false, persisted = false;
  std::string reason{}, env_file{};
  KeyState key_state{};
  static constexpr auto fields() {
    using M = KeyEntered;
    return std::tuple{field("applied", &M::applied), field("persisted", &M::persisted),
                      field("reason", &M::reason), field("env_file", &M::env_file),
                      field("key_state", &M::key_state)};
  }
  static constexpr ModelRules rules{.answer = true};
};

KeyState key_state_out(const key_escrow::KeyState& s) {
  return {.status = s.status, .ok = s.ok, .message = s.message};
}

KeyAcknowledgement ack_out(const key_escrow::Acknowledgement& a) {
  return {.acknowledged_at = a.acknowledged_at, .acknowledged_by = a.acknowledged_by};
}

// Files the line under the acting admin with the kind "system" and no record id, since the key
// belongs to the install. None of the callers puts the key itself into detail, and a new one must
// not either.
void audit(const Request& req, const db::Employee& me, const char* action, std::string detail) {
  auth::record_audit(req, action, me.id, "system", std::nullopt, std::move(detail));
}

Response recovery_status(Request& req) {
  auth::require_admin(req);
  const key_escrow::RecoveryStatus st = key_escrow::status();
  return json_response(to_json(RecoveryStatus{.enabled = st.enabled,
                                              .source = st.source,
                                              .escrowable = st.escrowable,
                                              .machine_bound = st.machine_bound,
                                              .key_state = key_state_out(st.key_state),
                                              .acknowledgement = ack_out(st.acknowledgement),
                                              .env_file = key_escrow::env_file_path()}));
}

// Returns the passphrase in clear text, or a 409 when there is none to show.
Response reveal_key(Request& req) {
  const db::Employee me = auth::require_admin(req);
  const auto pass = doc_crypto::passphrase();
  if (!pass || pass->empty()) {
    // Both cases lack a passphrase but mean different things to the owner: with a key file the
    // photos are tied to this machine, with no key at all they are stored unencrypted. Hence two
    // messages.
    if (doc_crypto::status().source == "keyfile")
      throw Conflict(
          "This install uses a machine-bound key file, which cannot be copied to another "
          "machine. There is no recovery card to print \xE2\x80\x94 ID photos would not "
          "survive a move to new hardware.");
    throw Conflict(
        "No recovery key is configured on this install \xE2\x80\x94 ID photos are stored "
        "unencrypted.");
  }
  // Recorded before the answer is built: if the audit line cannot be written and throws, the key
  // is not sent.
  audit(req, me, "recovery.key_disclose", "Recovery key displayed");
  Response res = json_response(
      to_json(RecoveryKey{.key = *pass,
                          .shop_name = settings_repo::get_setting("shop_name", std::string()).value_or(""),
                          .check_value = doc_crypto::check_value().value_or("")}));
  // The key must not linger in any cache between here and the browser.
  res.headers.set("Cache-Control", "no-store");
  return res;
}

Response enter_key(Request& req) {
  const db::Employee me = auth::require_admin(req);
  Input in(req);
  const KeyEntry body = KeyEntry::parse(in);
  in.finish();

  // The body is fully read and finished before this call, the first one here that changes
  // anything.
  const key_escrow::PersistResult r = key_escrow::persist_passphrase(body.key);
  // A refusal ends here with its reason, or a default text if it has none. A reason given along
  // with applied true is sent in the answer instead.
  if (!r.applied) throw DomainError(r.reason.empty() ? "No key provided." : r.reason);
  // Read after the key is applied, so it describes the key just entered. The handler answers
  // normally whatever the state is: a "mismatch" is reported in key_state and in the audit line,
  // not thrown.
  const key_escrow::KeyState state = key_escrow::key_state();
  audit(req, me, "recovery.key_entered", "Recovery key entered (result: " + state.status + ")");
  return json_response(to_json(KeyEntered{.applied = r.applied,
                                          .persisted = r.persisted,
                                          .reason = r.reason,
                                          .env_file = r.env_file.value_or(""),
                                          .key_state = key_state_out(state)}));
}

Response acknowledge(Request& req) {
  const db::Employee me = auth::require_admin(req);
  Input in(req);
  const Acknowledgement body = Acknowledgement::parse(in);
  in.finish();
  if (!body.confirmed) throw DomainError("Confirm you have saved the recovery key to continue.");
  // The name comes from the signed-in admin's record, not from the body, and is the same in the
  // acknowledgement and the audit line.
  const std::string name = me.first_name + " " + me.last_name;
  const key_escrow::Acknowledgement ack = key_escrow::record_acknowledgement(name);
  audit(req, me, "recovery.key_acknowledged", "Recovery key saved and acknowledged by " + name);
  return json_response(to_json(ack_out(ack)));
}

}  // namespace

// /key is listed twice and told apart by its method: GET discloses the key, POST enters it.
Router router() {
  return Router{
      {"GET", "/status", recovery_status, {.answer = answer<RecoveryStatus>()},
       "Show the recovery key's state", {403}},
      {"GET", "/key", reveal_key, {.answer = answer<RecoveryKey>()}, "Show the recovery key", {403, 409}},
      {"POST", "/key", enter_key, {.body = body<KeyEntry>(), .answer = answer<KeyEntered>()},
       "Enter the recovery key", {403}},
      {"POST", "/acknowledge", acknowledge,
       {.body = body<Acknowledgement>(), .answer = answer<KeyAcknowledgement>()},
       "Confirm the recovery key was saved", {403}},
  };
}

}  // namespace corvance::api::routers::recovery
