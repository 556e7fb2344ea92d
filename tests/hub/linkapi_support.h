#pragma once
// A store as the store API sees it: its two key pairs, its pairing box and
// its signed, sealed calls, sent through the Hub application.
#include <atomic>
#include <chrono>
#include <string>

#include "core/uuid.h"
#include "hub/app.h"
#include "hub/keys.h"
#include "hub/linkapi.h"
#include "hub/rows.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"
#include "support/test_client.h"

namespace corvance::testing {

using LinkJson = nlohmann::ordered_json;

inline const api::App& link_test_app() {
  static const api::App a = hub_app::build_app({.link = hub_linkapi::router(), .frontend_dist = "/nonexistent"});
  return a;
}

// A store code no other test of the process uses.
inline std::string fresh_code(const char* prefix = "L") {
  static std::atomic<int> n{0};
  return prefix + std::to_string(++n);
}

// An invite for `code` valid for `valid_for` from now (negative: expired).
inline hub::Invite make_invite(const std::string& code, const std::string& store_code,
                               const std::string& store_name = "Main Street",
                               std::chrono::seconds valid_for = std::chrono::hours(1)) {
  db::Session s;
  hub::Invite inv;
  inv.code_hash = hub_linkapi::hash_code(code);
  inv.store_code = store_code;
  inv.store_name = store_name;
  inv.expires_at = utc_now() + valid_for;
  inv = hub::insert(s, inv);
  s.commit();
  return inv;
}

struct LinkStore {
  sync::Key sign = sync::signing::new_signing_key();
  sync::Key seal = sync::seal::new_private_key();
  std::string store_id = uuid4();
  std::string node_id;
  std::string last_box;  // the sealed box of the last pairing request

  std::string shared() const { return sync::seal::shared_key(seal, hub_keys::seal_public_text()); }

  LinkJson pair_body(const std::string& invite_code) const {
    return LinkJson{{"invite_code", invite_code},
                    {"public_key", sync::signing::public_key_text(sign)},
                    {"store_id", store_id},
                    {"store_name", "Sent Name"},
                    {"pos_version", "0.2.0"},
                    {"contract", std::string(sync::contract::CONTRACT)}};
  }
  // POST /api/link/pair with `inner` sealed into the box.
  TestResponse pair_raw(const LinkJson& inner, const std::string& sealed_path = "/api/link/pair",
                        const std::string& direction = "req") {
    const std::string box = sync::seal::seal(shared(), inner.dump(), "POST", sealed_path, direction);
    last_box = box;
    LinkJson outer{{"x", sync::seal::public_text(seal)}, {"box", sync::signing::b64(box)}};
    return TestClient(link_test_app()).over_loopback().post("/api/link/pair", outer);
  }
  // The opened pairing reply; remembers the node id.
  LinkJson open_pair(const TestResponse& r) {
    const std::string box = sync::signing::unb64(r.json()["box"].get<std::string>());
    LinkJson reply = LinkJson::parse(
        sync::seal::open_(shared(), box, "POST", "/api/link/pair", "resp", sync::seal::reply_binding(last_box)));
    node_id = reply["node_id"];
    return reply;
  }
  LinkJson pair(const std::string& store_code) {
    const std::string code = "INV-" + store_code + "-" + uuid4().substr(0, 8);
    make_invite(code, store_code);
    TestResponse r = pair_raw(pair_body(code));
    EXPECT_EQ(r.status, 200) << r.body;
    return open_pair(r);
  }

  // A signed call with exactly `body` as the request body.
  TestResponse send_raw(const std::string& path, const std::string& body) const {
    auto headers = sync::signing::sign_headers(sign, node_id, "POST", path, body);
    return TestClient(link_test_app()).over_loopback().send_raw("POST", path, body, headers);
  }
  // A signed call with `plain` sealed as it stands: also JSON text that no
  // LinkJson holds (a number past 64 bits), or no JSON object at all.
  TestResponse send_text(const std::string& path, const std::string& plain, std::string* sealed = nullptr) const {
    std::string request = sync::seal::seal(shared(), plain, "POST", path);
    if (sealed) *sealed = request;
    return send_raw(path, request);
  }
  TestResponse send(const std::string& path, const LinkJson& body, std::string* sealed = nullptr) const {
    return send_text(path, body.dump(), sealed);
  }
  // The opened reply of a call that must succeed.
  LinkJson call_text(const std::string& path, const std::string& plain) const {
    std::string request;
    TestResponse r = send_text(path, plain, &request);
    EXPECT_EQ(r.status, 200) << path << " " << plain << ": " << r.body;
    if (r.status != 200) return LinkJson();
    EXPECT_EQ(r.header("Content-Type"), "application/x-qx-sealed");
    return LinkJson::parse(
        sync::seal::open_(shared(), r.body, "POST", path, "resp", sync::seal::reply_binding(request)));
  }
  LinkJson call(const std::string& path, const LinkJson& body) const { return call_text(path, body.dump()); }
  LinkJson push(const LinkJson& docs) const {
    return call("/api/link/push", LinkJson{{"contract", std::string(sync::contract::CONTRACT)}, {"docs", docs}});
  }
};

inline LinkJson doc(const std::string& id, const std::string& version, LinkJson data = LinkJson{{"n", 1}},
                    bool deleted = false, const std::string& type = "item") {
  return LinkJson{{"type", type}, {"id", id}, {"version", version}, {"deleted", deleted}, {"data", std::move(data)}};
}

}  // namespace corvance::testing
