#pragma once
// A store paired with a real Hub over the Hub's own pairing route, for
// tests that then send it signed calls.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/uuid.h"
#include "hub/linkapi.h"
#include "hub_link/real_hub.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"

namespace corvance::testing {

struct PairedStore {
  sync::Key sign = sync::signing::new_signing_key();
  sync::Key seal = sync::seal::new_private_key();
  std::string node_id, shared;

  // Pairs through an invite written straight into the Hub's database.
  bool pair(RealHub& hub) {
    using Json = nlohmann::ordered_json;
    const std::string code = "INV-TEST-" + uuid4().substr(0, 8);
    hub.sql("INSERT INTO invites (code_hash, store_code, store_name, created_at, expires_at) VALUES ('" +
            hub_linkapi::hash_code(code) +
            "', 'TST', 'Main Street', now() at time zone 'utc', now() at time zone 'utc' + interval '1 hour')");
    shared = sync::seal::shared_key(seal, sync::seal::public_text(hub.seal));
    const Json inner{{"invite_code", code},
                     {"public_key", sync::signing::public_key_text(sign)},
                     {"store_id", uuid4()},
                     {"store_name", "Main Street"},
                     {"pos_version", "0.2.0"},
                     {"contract", std::string(sync::contract::CONTRACT)}};
    const std::string box = sync::seal::seal(shared, inner.dump(), "POST", "/api/link/pair", "req");
    const Json outer{{"x", sync::seal::public_text(seal)}, {"box", sync::signing::b64(box)}};
    httplib::Client c("127.0.0.1", std::stoi(hub.port));
    auto r = c.Post("/api/link/pair", outer.dump(), "application/json");
    if (!r || r->status != 200) return false;
    const std::string reply_box = sync::signing::unb64(Json::parse(r->body)["box"].get<std::string>());
    node_id = Json::parse(sync::seal::open_(shared, reply_box, "POST", "/api/link/pair", "resp",
                                            sync::seal::reply_binding(box)))["node_id"];
    return true;
  }
};

}  // namespace corvance::testing
