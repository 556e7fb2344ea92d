// The store API's frame and pairing: sealed bodies, refusals in their
// order, every pairing refusal and the re-pairing of a revoked store.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "hub/audit.h"
#include "hub_fixture.h"
#include "linkapi_support.h"

namespace corvance::testing {
namespace {

class HubPairing : public HubTest {};

// Both arguments go into the SQL between quotes, so neither may hold a single quote. Rows of
// earlier requests count too, which is why a caller compares with a count taken beforehand.
long long audits(const std::string& action, const std::string& actor) {
  return count("SELECT count(*) FROM hub_audit WHERE action = '" + action + "' AND actor = '" + actor + "'");
}

TEST_F(HubPairing, PairingCreatesTheNodeUsesTheInviteAndSealsTheReply) {
  {
    db::Session s;
    s.exec("INSERT INTO hub_settings (key, value) VALUES ('hub_name', 'Acme Hub') ON CONFLICT (key) DO UPDATE SET value = 'Acme Hub'");
    s.commit();
  }
  LinkStore store;
  const std::string code = fresh_code();
  make_invite("abcd-efgh-" + code, code, "Ünïcode Street");
  LinkJson body = store.pair_body(" ABCD efgh " + code);  // another spelling of the same code
  // `pos_version` is the one member a store may leave out. It is then stored as an empty text,
  // which is why the audit detail below reads "(POS )" with nothing after the space.
  body.erase("pos_version");
  TestResponse r = store.pair_raw(body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The sealed text is spaced and ASCII-only.
  const std::string plain = sync::seal::open_(store.shared(), sync::signing::unb64(r.json()["box"].get<std::string>()),
                                              "POST", "/api/link/pair", "resp",
                                              sync::seal::reply_binding(store.last_box));
  EXPECT_NE(plain.find("\"store_name\": \"\\u00dcn\\u00efcode Street\", "), std::string::npos) << plain;
  // Also sets `store.node_id`, which the node, invite and audit checks below look up; it has to
  // run before them.
  LinkJson reply = store.open_pair(r);
  // LinkJson is an ordered_json, so this list compares the order of the members as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "store_code", "store_name", "hub_name", "hub_urls", "company_key"}));
  EXPECT_EQ(reply["store_code"], code);
  EXPECT_EQ(reply["store_name"], "Ünïcode Street");  // the invite's, not the name sent
  EXPECT_EQ(reply["hub_name"], "Acme Hub");
  EXPECT_FALSE(reply["hub_urls"].empty());
  EXPECT_EQ(reply["company_key"].get<std::string>().size(), 43u);

  db::Session s;
  hub::Node n = *hub_rows::find_node(store.node_id, s);
  EXPECT_EQ(n.store_id, store.store_id);
  EXPECT_EQ(n.seal_key, sync::seal::public_text(store.seal));
  EXPECT_EQ(n.pos_version, "");
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE store_code = '" + code + "' AND used_by_node = '" +
                  store.node_id + "' AND used_at IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM hub_audit WHERE action = 'link.pair' AND actor = 'store " + code +
                  "' AND detail = 'Ünïcode Street linked (POS )' AND ip_address = '127.0.0.1'"),
            1);

  // A second store gets the same company key.
  LinkStore second;
  EXPECT_EQ(second.pair(fresh_code())["company_key"], reply["company_key"]);
}

TEST_F(HubPairing, DamagedRequestsAreRefusedAlikeAndWriteNothing) {
  LinkStore store;
  const std::string code = fresh_code();
  make_invite("INV-" + code, code);
  const LinkJson good = store.pair_body("INV-" + code);
  // Each copy breaks the good body in a single way, so its refusal can only come from that change.
  // `good` itself stays intact for the last call of the test.
  LinkJson extra = good, no_contract = good, number = good;
  extra["role"] = "owner";
  no_contract.erase("contract");
  number["store_id"] = 7;
  TestClient c(link_test_app());
  // The responses are members of the table, so all the requests are sent, in the order listed,
  // while it is being built; the loop below only compares. "other path" and "reply direction" are
  // posted to the pairing route like the rest, but their boxes are sealed for another path or
  // direction and so don't open.
  struct Case {
    const char* name;
    TestResponse r;
  } cases[] = {
      {"not json", c.send_raw("POST", "/api/link/pair", "{nope")},
      {"array", c.post("/api/link/pair", LinkJson::array())},
      {"no box", c.post("/api/link/pair", LinkJson{{"x", sync::seal::public_text(store.seal)}})},
      {"bad key", c.post("/api/link/pair", LinkJson{{"x", "short"}, {"box", "AAAA"}})},
      {"other path", store.pair_raw(good, "/api/link/push")},
      {"reply direction", store.pair_raw(good, "/api/link/pair", "resp")},
      {"extra member", store.pair_raw(extra)},
      {"no contract", store.pair_raw(no_contract)},
      {"number", store.pair_raw(number)},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(cs.r.status, 400) << cs.name;
    EXPECT_EQ(cs.r.detail(), hub_linkapi::PAIR_DAMAGED) << cs.name;
  }
  // A contract that is present but unknown is a well-formed body: it gets its own answer naming
  // the contract, unlike a missing one, which counts as damage.
  LinkJson other = good;
  other["contract"] = "qx-sync/9";
  TestResponse r = store.pair_raw(other);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "This Hub doesn't speak qx-sync/9. Update the Hub.");
  LinkJson too_long = good;
  too_long["store_id"] = std::string(37, 'a');
  EXPECT_EQ(store.pair_raw(too_long).status, 400);
  // One byte past the cap, and only spaces. The answer is 413 and not the 400 of a body that isn't
  // JSON, so the size is judged before the content.
  EXPECT_EQ(c.send_raw("POST", "/api/link/pair", std::string(hub_linkapi::MAX_PAIR_BODY + 1, ' ')).status, 413);

  // Looked up by `store_id`, since no reply was opened and `node_id` is still empty.
  EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE store_id = '" + store.store_id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE store_code = '" + code + "' AND used_at IS NOT NULL"), 0);
  // The untouched invite still works.
  EXPECT_EQ(store.pair_raw(good).status, 200);
}

TEST_F(HubPairing, InviteRefusalsAreAuditedAndConflictsLeaveTheInvite) {
  LinkStore store;
  // The name `pair_body` sends. A refused invite gives no store code to audit under, so the row
  // carries the sent name, where a successful pairing is written as "store " and its code.
  const std::string actor = "Sent Name";
  const long long before = audits("link.pair_refused", actor);
  const std::string expired = fresh_code(), used = fresh_code();
  make_invite("EXP-" + expired, expired, "x", std::chrono::seconds(-1));
  make_invite("USED-" + used, used);
  LinkStore first;
  ASSERT_EQ(first.pair_raw(first.pair_body("USED-" + used)).status, 200);
  // Unknown, expired and used invites get the same status and text, so the reply doesn't tell
  // which it was. Each adds one audit row, hence the three more below.
  for (const std::string& code : {std::string("UNKNOWN-CODE"), "EXP-" + expired, "USED-" + used}) {
    TestResponse r = store.pair_raw(store.pair_body(code));
    EXPECT_EQ(r.status, 400) << code;
    EXPECT_EQ(r.detail(), hub_linkapi::INVITE_REFUSED) << code;
  }
  EXPECT_EQ(audits("link.pair_refused", actor), before + 3);

  // Already linked: 409 naming the code, whatever invite is sent.
  const std::string fresh = fresh_code();
  make_invite("FRESH-" + fresh, fresh);
  // The copy has the same keys and `store_id` as `first`. Its invite is valid, so the 409 can only
  // come from the existing link, and the message names `used`, the code of that link, not `fresh`.
  LinkStore again = first;
  TestResponse linked = again.pair_raw(again.pair_body("FRESH-" + fresh));
  EXPECT_EQ(linked.status, 409);
  EXPECT_EQ(linked.detail(), "This store is already linked as " + used +
                                 ". Revoke it on the Hub first if this PC replaces it.");
  // The invite's code held by a live node, and by a revoked one.
  const std::string held = fresh_code();
  // `pair` makes and uses up an invite of its own for `held`. The "HELD-" invite is a second,
  // unused one for the same store code, so the refusal comes from the node holding the code.
  LinkStore holder;
  holder.pair(held);
  make_invite("HELD-" + held, held);
  TestResponse taken = store.pair_raw(store.pair_body("HELD-" + held));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.detail(), "Store code " + held + " is already in use on this Hub.");
  {
    db::Session s;
    s.exec("UPDATE nodes SET revoked_at = now() WHERE id = $1", holder.node_id);
    s.commit();
  }
  // Revoking a node doesn't free its code for a different store.
  EXPECT_EQ(store.pair_raw(store.pair_body("HELD-" + held)).status, 409);
  // Found by hash, not by store code: the invite `holder` paired with has the code `held` too and
  // is rightly used, so a search by code would count it.
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE used_at IS NOT NULL AND code_hash IN ('" +
                  hub_linkapi::hash_code("FRESH-" + fresh) + "', '" + hub_linkapi::hash_code("HELD-" + held) + "')"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE store_id = '" + store.store_id + "'"), 0);
}

TEST_F(HubPairing, ARevokedStorePairsAgainAsItsOldNodeWithNewKeys) {
  LinkStore store;
  const std::string code = fresh_code();
  store.pair(code);
  const std::string old_id = store.node_id;
  ASSERT_EQ(store.push(LinkJson::array({doc(uuid4(), "1")}))["accepted"], 1);
  {
    db::Session s;
    // With the push above, this gives the node a push time, a loan book and a document, the three
    // things checked further down to outlive the re-pairing.
    s.exec("UPDATE nodes SET revoked_at = now(), loan_book = '{\"loans\": 3}' WHERE id = $1", old_id);
    s.commit();
  }
  EXPECT_EQ(store.send("/api/link/push", LinkJson{{"contract", std::string(sync::contract::CONTRACT)}}).status, 401);

  LinkStore renewed;
  // Only the `store_id` is carried over; both key pairs are new. It is what leads the Hub back to
  // the old node.
  renewed.store_id = store.store_id;
  const std::string new_code = fresh_code();
  LinkJson reply = renewed.pair(new_code);
  EXPECT_EQ(reply["node_id"], old_id);
  EXPECT_EQ(reply["store_code"], new_code);
  db::Session s;
  hub::Node n = *hub_rows::find_node(old_id, s);
  EXPECT_FALSE(n.revoked_at);
  EXPECT_TRUE(n.last_push_at);
  EXPECT_TRUE(n.loan_book);
  EXPECT_EQ(n.public_key, sync::signing::public_key_text(renewed.sign));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE owner_node = '" + old_id + "'"), 1);
  // The old keys no longer sign for the node.
  store.node_id = old_id;
  // The node is live again, so this 401 is due to the old signing key and no longer to the
  // revocation.
  EXPECT_EQ(store.send("/api/link/push", LinkJson{{"contract", std::string(sync::contract::CONTRACT)}}).status, 401);
  // Zero accepted is simply the count for an empty batch; the proof is that `call` expects status
  // 200 for the new keys.
  EXPECT_EQ(renewed.push(LinkJson::array())["accepted"], 0);
}

TEST_F(HubPairing, SignedRoutesRefuseInOrderAndNeverSealARefusal) {
  LinkStore store;
  store.pair(fresh_code());
  const std::string plain = LinkJson{{"contract", std::string(sync::contract::CONTRACT)}}.dump();
  // Sealed correctly for the push route. Sent unsigned it shows that the missing signature alone
  // refuses it; signed for the rollups route it shows that a valid signature doesn't make up for a
  // box sealed for another path.
  const std::string for_push = sync::seal::seal(store.shared(), plain, "POST", "/api/link/push");
  const std::string reply_dir = sync::seal::seal(store.shared(), plain, "POST", "/api/link/push", "resp");
  struct Case {
    const char* name;
    TestResponse r;
    int status;
    std::string detail;
  } cases[] = {
      {"unsigned", TestClient(link_test_app()).send_raw("POST", "/api/link/push", for_push), 401, "Unsigned request"},
      {"plain json", store.send_raw("/api/link/push", plain), 400, hub_linkapi::NOT_OPENED},
      {"empty", store.send_raw("/api/link/push", ""), 400, hub_linkapi::NOT_OPENED},
      {"other path", store.send_raw("/api/link/rollups", for_push), 400, hub_linkapi::NOT_OPENED},
      {"reply direction", store.send_raw("/api/link/push", reply_dir), 400, hub_linkapi::NOT_OPENED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.name;
    EXPECT_EQ(c.r.detail(), c.detail) << c.name;
    EXPECT_NE(c.r.header("Content-Type"), "application/x-qx-sealed") << c.name;
  }
  // An empty sealed plaintext is an empty object.
  EXPECT_EQ(store.send_raw("/api/link/rollups", sync::seal::seal(store.shared(), "", "POST", "/api/link/rollups")).status, 200);

  // A node paired before sealing existed.
  TestStore old = make_store();
  for (const char* path : {"/api/link/push", "/api/link/rollups", "/api/link/changes"}) {
    // Signed by hand, as this store has no sealing key. The signature covers path, timestamp and
    // nonce, so each route needs its own. The body "x" is no sealed box, yet the answer is 426 and
    // not NOT_OPENED: the missing key is noticed before opening is tried. The nonce is recorded
    // even though the call is refused.
    const std::string ts = std::to_string(static_cast<long long>(sync::signing::unix_now()));
    const std::string nonce = uuid4();
    sync::HeaderList h{{"X-QX-Node", old.node.id},
                       {"X-QX-Timestamp", ts},
                       {"X-QX-Nonce", nonce},
                       {"X-QX-Signature", ed25519_sign(old.private_key, sync::signing::canonical("POST", path, ts, nonce, "x"))}};
    TestResponse r = TestClient(link_test_app()).send_raw("POST", path, "x", h);
    EXPECT_EQ(r.status, 426) << path;
    EXPECT_EQ(r.detail(), hub_linkapi::NO_SEAL_KEY);
    EXPECT_EQ(count("SELECT count(*) FROM seen_nonces WHERE nonce = '" + nonce + "'"), 1);
  }
}

// A plain TEST without the Hub fixture: these functions are called directly, with no request and
// no database session.
TEST(HubLinkFrame, HashingSerialisingAndTheBodyModel) {
  using hub_linkapi::hash_code;
  const std::string h = hash_code("ABCD-EFGH-JKLM");
  for (const char* spelling : {"abcd-efgh-jklm", "ABCD EFGH JKLM", "ABCDEFGHJKLM", " abcd--efgh jklm "})
    EXPECT_EQ(hash_code(spelling), h) << spelling;
  EXPECT_EQ(hash_code("--- ..."), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "ß" becomes the two letters "SS"; upper-casing character by character would leave it as it is
  // and give another hash.
  EXPECT_EQ(hash_code("straße٣"), hash_code("STRASSE٣"));  // full upper-casing, numerals of any script
  EXPECT_EQ(h.size(), 64u);

  EXPECT_EQ(hub_linkapi::dumps(LinkJson{{"a", "é😀"}, {"b", LinkJson::array({1, 2.5, nullptr, true})}}),
            R"({"a":"\u00e9\ud83d\ude00","b":[1,2.5,null,true]})");
  EXPECT_EQ(hub_linkapi::dumps(LinkJson{{"a", 1}, {"b", "x\n"}}, true), R"({"a": 1, "b": "x\n"})");

  LinkJson ok{{"invite_code", "c"}, {"public_key", "k"}, {"store_id", "s"}, {"store_name", "n"}, {"contract", "qx-sync/1"}};
  EXPECT_EQ(hub_linkapi::parse_pair_body(ok).pos_version, "");
  // An unknown member, a missing one, a number and a null. `pos_version` may be absent, but when
  // present it has to be a string.
  for (auto change : std::vector<std::function<void(LinkJson&)>>{
           [](LinkJson& b) { b["extra"] = "x"; }, [](LinkJson& b) { b.erase("invite_code"); },
           [](LinkJson& b) { b["pos_version"] = 2; }, [](LinkJson& b) { b["store_name"] = nullptr; }}) {
    LinkJson b = ok;
    change(b);
    EXPECT_THROW(hub_linkapi::parse_pair_body(b), std::invalid_argument) << b.dump();
  }
}

TEST_F(HubPairing, CompanyKeyIsMintedOnceAndAnEmptyOneReplaced) {
  db::Session s;
  s.exec("INSERT INTO hub_settings (key, value) VALUES ('company_key', '') ON CONFLICT (key) DO UPDATE SET value = ''");
  const std::string first = hub_linkapi::company_key(s);
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(hub_linkapi::company_key(s), first);
  // Has to come before `a` updates the same row: `s` holds its lock until then, and the test would
  // wait on itself.
  s.commit();
  // A concurrent first mint waits for the committed one and returns it.
  db::Session a, b;
  a.exec("UPDATE hub_settings SET value = NULL WHERE key = 'company_key'");
  a.commit();
  const std::string from_a = hub_linkapi::company_key(a);
  std::string from_b;
  // `b` needs its own thread, because its call blocks while `a` has the new key uncommitted.
  std::thread t([&] { from_b = hub_linkapi::company_key(b); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets b reach the conflict; not asserted on
  // Commit before joining: `b` waits for this commit, so a join placed first would never return.
  // `from_b` is read only after the join.
  a.commit();
  t.join();
  b.commit();
  EXPECT_EQ(from_a, from_b);
}

TEST_F(HubPairing, CaHandOut) {
  TestClient c(link_test_app());
  TestResponse none = c.get("/api/link/ca");
  // Whether a CA exists already depends on what ran before, so the 404 is checked only when there
  // is none. `ensure_server_cert` then provides one for the second request.
  if (!hub_keys::ca_pem()) {
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.detail(), "This Hub isn't serving TLS.");
    hub_keys::ensure_server_cert();
  }
  TestResponse r = c.get("/api/link/ca");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *hub_keys::ca_pem());
  EXPECT_EQ(r.header("Content-Type"), "application/x-pem-file");
}

}  // namespace
}  // namespace corvance::testing
