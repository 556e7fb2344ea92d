// Linked stores with their health and counts, invites and revocation.
#include <gtest/gtest.h>


#include "console_fixture.h"
#include "hub/console.h"
#include "hub/keys.h"
#include "hub/linkapi.h"
#include "hub/relay.h"
#include "hub/rows.h"
#include "integrations/sync/linkkey.h"

namespace corvance::testing {
namespace {

using StoresTest = ConsoleTest;

// The placeholders in sql_set depend on t: with a time the fragment must use $1 and the id becomes
// $2; without one it must hold no placeholder, since $1 is then the id. It commits in its own
// session, so later sessions see the change.
void set_node(const std::string& id, const std::string& sql_set, const std::optional<Timestamp>& t = std::nullopt) {
  db::Session s;
  if (t) s.exec("UPDATE nodes SET " + sql_set + " WHERE id = $2", *t, id);
  else s.exec("UPDATE nodes SET " + sql_set + " WHERE id = $1", id);
  s.commit();
}

// Gives JSON null when no store has the id. Indexing a non-const null by key yields another null,
// so a missing store shows up as a failed comparison.
Json store_of(const Json& reply, const std::string& id) {
  for (const auto& s : reply["stores"])
    if (s["id"] == id) return s;
  return nullptr;
}

TEST_F(StoresTest, HealthCountsAndPendingInvites) {
  std::string owner = set_up();
  const Timestamp now = utc_now();
  auto fresh = make_store(), behind = make_store(), offline = make_store(), pending = make_store(),
       revoked = make_store(true);
  set_node(fresh.node.id, "last_seen = $1", now + std::chrono::seconds(30));  // ahead of the Hub's clock
  // 900 seconds is 15 minutes and must read as behind; 14400 is four hours and must read as
  // offline. The limit between the two states can move within that span without failing the test.
  set_node(behind.node.id, "last_seen = $1", now - std::chrono::seconds(900));
  set_node(offline.node.id, "last_seen = $1", now - std::chrono::seconds(14400));
  // Seen just now, so its health proves that revocation wins over recent contact.
  set_node(revoked.node.id, "last_seen = $1", now);
  set_node(fresh.node.id, R"(loan_book = '{"open_count": 2, "principal_outstanding": 150.5}')");

  const std::string n = fresh.node.id;
  // Worked total for the items: i1 gives 3 x 10.00 and i2, with no quantity, counts as one at
  // 5.00, so the value is 35.00. i3 has no price, so it is counted for sale but adds nothing. i4
  // is sold and i5 is put with the trailing true, so neither is counted: three for sale.
  put_document(n, "item", "i1", {{"status", "available"}, {"asking_price", "10.00"}, {"quantity", 3}});
  put_document(n, "item", "i2", {{"status", "listed_ebay"}, {"asking_price", "5.00"}});
  put_document(n, "item", "i3", {{"status", "available"}, {"asking_price", nullptr}});
  put_document(n, "item", "i4", {{"status", "sold"}, {"asking_price", "99.00"}});
  put_document(n, "item", "i5", {{"status", "available"}, {"asking_price", "7.00"}}, true);
  put_document(n, "customer", "c1", {{"is_banned", true}});
  put_document(n, "customer", "c2", {{"is_banned", false}});
  // A renewed loan still counts as open and a redeemed one doesn't, hence one open loan.
  put_document(n, "loan", "l1", {{"status", "renewed"}});
  put_document(n, "loan", "l2", {{"status", "redeemed"}});
  put_document(n, "transaction", "t1", {{"type", "sale"}});
  // Held by another store, so it must not raise the first store's two customers; it also shows
  // that a revoked store keeps its counts.
  put_document(revoked.node.id, "customer", "c3", {{"is_banned", false}});

  Reply r = get("/api/hub/stores", owner);
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  ASSERT_EQ(body["stores"].size(), 5u);
  EXPECT_EQ(body["connect_urls"], Json(hub_relay::link_urls()));

  Json f = store_of(body, n);
  EXPECT_EQ(f["health"], "ok");
  EXPECT_EQ(f["for_sale"], 3);
  EXPECT_EQ(f["for_sale_value"], "35.00");
  EXPECT_EQ(f["customers"], 2);
  EXPECT_EQ(f["banned"], 1);
  EXPECT_EQ(f["open_loans"], 1);
  EXPECT_EQ(f["transactions"], 1);
  // Ten records were put for this store; i5 is the one left out.
  EXPECT_EQ(f["documents"], 9);
  // Passed on as the node row holds it, not worked out from the loan records: it says 2 open where
  // those give 1.
  EXPECT_EQ(f["loan_book"], Json::parse(R"({"open_count": 2, "principal_outstanding": 150.5})"));
  EXPECT_EQ(store_of(body, behind.node.id)["health"], "behind");
  EXPECT_EQ(store_of(body, offline.node.id)["health"], "offline");
  Json p = store_of(body, pending.node.id);
  EXPECT_EQ(p["health"], "pending");
  EXPECT_TRUE(p["last_seen"].is_null());
  // A store without items gives a plain "0", not "0.00".
  EXPECT_EQ(p["for_sale_value"], "0");
  EXPECT_EQ(p["documents"], 0);
  Json rv = store_of(body, revoked.node.id);
  EXPECT_EQ(rv["health"], "revoked");
  EXPECT_EQ(rv["customers"], 1);
  // Sorted by code.
  for (std::size_t i = 1; i < body["stores"].size(); ++i)
    EXPECT_LT(body["stores"][i - 1]["code"].get<std::string>(), body["stores"][i]["code"].get<std::string>());

  // Invites: pending until used or expired; never the code or its hash.
  ASSERT_EQ(post("/api/hub/stores/invite", {{"store_name", "North"}, {"store_code", "north"}}, owner).status, 200);
  ASSERT_EQ(post("/api/hub/stores/invite", {{"store_name", "South"}, {"store_code", "south"}}, owner).status, 200);
  ASSERT_EQ(post("/api/hub/stores/invite", {{"store_name", "East"}, {"store_code", "east"}}, owner).status, 200);
  db::Session s;
  // Codes are stored in capitals, so the rows are matched as SOUTH and EAST although the requests
  // sent lower case.
  s.exec("UPDATE invites SET used_at = $1, used_by_node = $2 WHERE store_code = 'SOUTH'", utc_now(), pending.node.id);
  s.exec("UPDATE invites SET expires_at = $1 WHERE store_code = 'EAST'", utc_now());
  s.commit();
  Json invites = get("/api/hub/stores", owner).json()["pending_invites"];
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["store_code"], "NORTH");
  // Pins the number of fields, so any further column added to the reply fails here.
  EXPECT_EQ(invites[0].size(), 3u);
}

TEST_F(StoresTest, AnInviteCarriesAOneTimeCodeAndTheLinkKey) {
  std::string owner = set_up("Acme Pawn");
  long long mark = audit_mark();
  // Taken ahead of the request, so that the expiry can be bracketed below between this moment plus
  // 24 hours and a later one plus 24 hours.
  const Timestamp before = utc_now();
  Reply r = post("/api/hub/stores/invite", {{"store_name", "  Main Street "}, {"store_code", " main-2 "}}, owner);
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  const std::string code = body["invite_code"];
  // Three groups of four, in letters and digits that can't be misread (no I, O, 0 or 1).
  ASSERT_EQ(code.size(), 14u) << code;
  // Twelve characters and two dashes make 14; i % 5 == 4 picks out positions 4 and 9, where the
  // dashes stand.
  for (std::size_t i = 0; i < code.size(); ++i)
    EXPECT_TRUE(i % 5 == 4 ? code[i] == '-'
                           : std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(code[i]) != std::string_view::npos)
        << code;
  EXPECT_EQ(body["store_code"], "MAIN2");
  EXPECT_EQ(body["store_name"], "Main Street");

  // The store has only the link key to go by, so each field decoded from it must equal the reply
  // or the Hub's own keys.
  auto decoded = sync::linkkey::decode(body["link_key"].get<std::string>());
  EXPECT_EQ(Json(decoded.urls), body["connect_urls"]);
  EXPECT_EQ(decoded.code, code);
  EXPECT_EQ(decoded.hub_seal_key, hub_keys::seal_public_text());
  EXPECT_EQ(decoded.ca_sha256, hub_keys::ca_sha256());
  EXPECT_EQ(decoded.hub_name, "Acme Pawn");

  db::Session s;
  auto row = db::read_row<hub::Invite>(s.exec("SELECT * FROM invites")[0]);
  // Leaves out the dashes at positions 4 and 9. The bare, the spaced and dashed, and the
  // lower-case forms must all hash alike, so a code typed any of these ways still matches the
  // stored hash.
  std::string bare = code.substr(0, 4) + code.substr(5, 4) + code.substr(10, 4);
  EXPECT_EQ(row.code_hash, hub_linkapi::hash_code(bare));
  EXPECT_EQ(row.code_hash, hub_linkapi::hash_code(" " + code + " "));
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(row.code_hash, hub_linkapi::hash_code(lower));
  EXPECT_EQ(row.store_code, "MAIN2");
  EXPECT_EQ(row.store_name, "Main Street");
  EXPECT_GE(row.expires_at, before + std::chrono::hours(24));
  EXPECT_LE(row.expires_at, utc_now() + std::chrono::hours(24));
  EXPECT_EQ(body["expires_at"], to_iso(row.expires_at));
  Json audit = audit_after(mark);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["detail"], "Invite for MAIN2 (Main Street)");
  EXPECT_EQ(audit[0]["detail"].get<std::string>().find(bare), std::string::npos);

  // Redeemed by a store (the pairing sets these): no longer pending, and the
  // code is now held by that store's node.
  auto store = make_store();
  // Needs no WHERE clause because this test has made just one invite so far.
  s.exec("UPDATE invites SET used_at = $1, used_by_node = $2", utc_now(), store.node.id);
  s.exec("UPDATE nodes SET code = 'MAIN2' WHERE id = $1", store.node.id);
  s.commit();
  EXPECT_TRUE(get("/api/hub/stores", owner).json()["pending_invites"].empty());
  // The invite is used up, so the refusal comes from the node that now holds MAIN2. The lower-case
  // input shows that the comparison is made on the cleaned code.
  EXPECT_EQ(post("/api/hub/stores/invite", {{"store_name", "Again"}, {"store_code", "main2"}}, owner).detail(),
            "Store code MAIN2 is already in use.");
}

TEST_F(StoresTest, StoreCodesAndNames) {
  std::string owner = set_up();
  auto revoked = make_store(true);
  db::Session s;
  s.exec("UPDATE nodes SET code = 'OLDA' WHERE id = $1", revoked.node.id);
  s.commit();
  // Codes are cleaned before they are judged: eleven letters are cut to the first eight, ß becomes
  // SS, and " - - " leaves nothing and is refused like an empty code. With both code and name
  // empty the code's message comes back, so the code is checked first.
  struct Case {
    std::string code, name;
    int status;
    std::string expect;  // the store code, or the refusal
  } cases[] = {
      {"cln", "Clinton", 200, "CLN"},
      {"abcdefghijk", "Long", 200, "ABCDEFGH"},
      {"straße", "Street", 200, "STRASSE"},
      {"cln", "Clinton again", 200, "CLN"},  // a code only an invite holds
      {" - - ", "Dashes", 400, "Give the store a short code, e.g. A, MAIN or CLN."},
      {"", "", 400, "Give the store a short code, e.g. A, MAIN or CLN."},
      {"n", "   ", 400, "Give the store a name."},
      {"olda", "Reuse", 409, "Store code OLDA belongs to a revoked store. Choose another code."},
  };
  // The order matters: the second "cln" is a repeat only because the first has already made its
  // invite.
  for (const Case& c : cases) {
    Reply r = post("/api/hub/stores/invite", {{"store_name", c.name}, {"store_code", c.code}}, owner);
    ASSERT_EQ(r.status, c.status) << c.code << " " << r.body;
    EXPECT_EQ(c.status == 200 ? r.json()["store_code"].get<std::string>() : r.detail(), c.expect) << c.code;
  }
  // Four cases succeed, so there are four rows: a refusal leaves none, and the repeated CLN adds
  // an invite with a code of its own.
  EXPECT_EQ(count("SELECT count(*) FROM invites"), 4);
  EXPECT_EQ(count("SELECT count(DISTINCT code_hash) FROM invites"), 4);
  // A missing store_code is a malformed request and gives 422, unlike an empty one, which gives
  // 400.
  EXPECT_EQ(post("/api/hub/stores/invite", {{"store_name", "x"}}, owner).status, 422);
}

TEST_F(StoresTest, Revocation) {
  std::string owner = set_up();
  auto store = make_store();
  long long mark = audit_mark();
  Reply missing = post("/api/hub/stores/no-such-node/revoke", Json::object(), owner);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "No such store");
  // An unknown store leaves no audit entry, so the mark still stands just before the first
  // revocation.
  EXPECT_EQ(audit_mark(), mark);

  put_document(store.node.id, "customer", "c1", {{"first_name", "Ann"}});
  // Revoking again is no error: both calls answer ok, and each writes its own audit entry, so two
  // are expected below.
  for (int i = 0; i < 2; ++i) {
    Reply r = post("/api/hub/stores/" + store.node.id + "/revoke", Json::object(), owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json::parse(R"({"ok":true})"));
  }
  Json audit = audit_after(mark);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["detail"], "Store " + store.node.code + " revoked; its requests are now refused");
  EXPECT_EQ(audit[1]["actor"], "owner");
  Json listed = get("/api/hub/stores", owner).json()["stores"][0];
  EXPECT_EQ(listed["health"], "revoked");
  // Revoking leaves the store's records on the Hub, so its customer is still counted.
  EXPECT_EQ(listed["customers"], 1);
}

}  // namespace
}  // namespace corvance::testing
