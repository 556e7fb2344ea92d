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
    return std::tuple{field("key", &M::key, required)};
  }
  static KeyEntry parse(Input& in) { return parse_model<KeyEntry>(in); }
};

// Body of POST /acknowledge.
struct Acknowledgement {
  static constexpr std::string_view model_name = "Acknowledgement";
  bool confirmed = false;
  static constexpr auto fields() {
    return std::tuple{field("confirmed", &Acknowledgement::confirmed)};
  }
  static Acknowledgement parse(Input& in) { return parse_model<Acknowledgement>(in); }
};

Json key_state_json(const key_escrow::KeyState& s) {
  Json j = Json::object();
  j["status"] = s.status;
  j["ok"] = s.ok;
  j["message"] = s.message;
  return j;
}

Json ack_json(const key_escrow::Acknowledgement& a) {
  Json j = Json::object();
  j["acknowledged_at"] = a.acknowledged_at;
  j["acknowledged_by"] = a.acknowledged_by;
  return j;
}

void audit(const Request& req, const db::Employee& me, const char* action, std::string detail) {
  auth::record_audit(req, action, me.id, "system", std::nullopt, std::move(detail));
}

Response recovery_status(Request& req) {
  auth::require_admin(req);
  const key_escrow::RecoveryStatus st = key_escrow::status();
  Json out = Json::object();
  out["enabled"] = st.enabled;
  out["source"] = st.source;
  out["escrowable"] = st.escrowable;
  out["machine_bound"] = st.machine_bound;
  out["key_state"] = key_state_json(st.key_state);
  out["acknowledgement"] = ack_json(st.acknowledgement);
  out["env_file"] = key_escrow::env_file_path();
  return json_response(out);
}

Response reveal_key(Request& req) {
  const db::Employee me = auth::require_admin(req);
  const auto pass = doc_crypto::passphrase();
  if (!pass || pass->empty()) {
    if (doc_crypto::status().source == "keyfile")
      throw HttpError(409,
                      "This install uses a machine-bound key file, which cannot be copied to another "
                      "machine. There is no recovery card to print \xE2\x80\x94 ID photos would not "
                      "survive a move to new hardware.");
    throw HttpError(409,
                    "No recovery key is configured on this install \xE2\x80\x94 ID photos are stored "
                    "unencrypted.");
  }
  audit(req, me, "recovery.key_disclose", "Recovery key displayed");
  Json out = Json::object();
  out["key"] = *pass;
  out["shop_name"] = settings_repo::get_setting("shop_name", std::string()).value_or("");
  out["check_value"] = doc_crypto::check_value().value_or("");
  Response res = json_response(out);
  // The key must not linger in any cache between here and the browser.
  res.headers.set("Cache-Control", "no-store");
  return res;
}

Response enter_key(Request& req) {
  const db::Employee me = auth::require_admin(req);
  Input in(req);
  const KeyEntry body = KeyEntry::parse(in);
  in.finish();

  const key_escrow::PersistResult r = key_escrow::persist_passphrase(body.key);
  if (!r.applied) throw HttpError(400, r.reason.empty() ? "No key provided." : r.reason);
  const key_escrow::KeyState state = key_escrow::key_state();
  audit(req, me, "recovery.key_entered", "Recovery key entered (result: " + state.status + ")");
  Json out = Json::object();
  out["applied"] = r.applied;
  out["persisted"] = r.persisted;
  out["reason"] = r.reason;
  out["env_file"] = r.env_file.value_or("");
  out["key_state"] = key_state_json(state);
  return json_response(out);
}

Response acknowledge(Request& req) {
  const db::Employee me = auth::require_admin(req);
  Input in(req);
  const Acknowledgement body = Acknowledgement::parse(in);
  in.finish();
  if (!body.confirmed) throw HttpError(400, "Confirm you have saved the recovery key to continue.");
  const std::string name = me.first_name + " " + me.last_name;
  const key_escrow::Acknowledgement ack = key_escrow::record_acknowledgement(name);
  audit(req, me, "recovery.key_acknowledged", "Recovery key saved and acknowledged by " + name);
  return json_response(ack_json(ack));
}

}  // namespace

Router router() {
  return Router{
      {"GET", "/status", recovery_status},
      {"GET", "/key", reveal_key},
      {"POST", "/key", enter_key, {.body = body<KeyEntry>()}},
      {"POST", "/acknowledge", acknowledge, {.body = body<Acknowledgement>()}},
  };
}

}  // namespace corvance::api::routers::recovery
