// Signed store requests: what is refused, and what an accepted one records.
#include <gtest/gtest.h>

#include <thread>

#include "core/errors.h"
#include "hub/auth.h"
#include "hub/rows.h"
#include "hub_fixture.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"

namespace corvance::testing {
namespace {

// Builds signed requests by hand and passes them straight to hub_auth::signed_node(), with no HTTP
// server between. fresh() supplies a current timestamp and an unused nonce, request() signs the
// fields and adds the four headers, and outcome() turns a refusal into its text. The order decides
// what is tested: a field changed before request() is covered by the signature, while a change to
// the finished request breaks it. An accepted request leaves its nonce in seen_nonces and a
// last-seen time on the store; a refused one must leave neither.
struct Signed {
  std::string method = "POST", path = "/api/link/push", body = "sealed-bytes";
  std::string timestamp, nonce;
};

class HubSignedRequests : public HubTest {
 protected:
  TestStore store_ = make_store();
  int seq_ = 0;

  Signed fresh() {
    Signed s;
    s.timestamp = std::to_string(static_cast<long long>(sync::signing::unix_now()));
    // Process number, counter and store code together keep nonces apart: in process 4321 the
    // second call gives "n4321-1-" followed by the code.
    s.nonce = "n" + std::to_string(::getpid()) + "-" + std::to_string(seq_++) + "-" + store_.node.code;
    return s;
  }
  // `by` supplies both the key and the node id. An empty signed_path or signed_body means "sign
  // what is sent", so these can't ask for a signature over an empty text in place of a real one.
  api::Request request(const Signed& s, const TestStore& by, const std::string& signed_path = "",
                       const std::string& signed_body = "") {
    api::Request r;
    r.method = s.method;
    r.path = s.path;
    r.body = s.body;
    std::string sig = ed25519_sign(
        by.private_key,
        sync::signing::canonical(s.method, signed_path.empty() ? s.path : signed_path, s.timestamp,
                                     s.nonce, signed_body.empty() ? s.body : signed_body));
    // The header names are spelled in mixed case on purpose of the check: lookup has to ignore
    // case, and the tests below replace the same headers by their lower-case names.
    r.headers.add("X-QX-Node", by.node.id);
    r.headers.add("x-qx-timestamp", s.timestamp);
    r.headers.add("X-Qx-Nonce", s.nonce);
    r.headers.add("X-QX-SIGNATURE", sig);
    return r;
  }
  // The refusal's detail, or "" when accepted.
  std::string outcome(const api::Request& r) {
    db::Session s;
    try {
      hub_auth::signed_node(r, s);
      return "";
    } catch (const HttpError& e) {
      // Every refusal that comes through here must be a 401, whatever its text. Other exception
      // types are not caught and fail the test.
      EXPECT_EQ(e.status(), 401);
      return e.what();
    }
  }
};

TEST_F(HubSignedRequests, AcceptedRequestRecordsNonceAndLastSeen) {
  {
    db::Session s;
    // One second past the 600 that nonces are kept, and from another node: accepting any store's
    // request clears out old rows for all of them.
    s.exec("INSERT INTO seen_nonces (nonce, node_id, seen_at) VALUES ('old-one', 'gone', now() - interval '601 seconds')");
    s.commit();
  }
  Signed s = fresh();
  Timestamp before = utc_now();
  api::Request r = request(s, store_);
  db::Session db;
  hub::Node n = hub_auth::signed_node(r, db);
  EXPECT_EQ(n.id, store_.node.id);
  EXPECT_EQ(count("SELECT count(*) FROM seen_nonces WHERE nonce = '" + s.nonce + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM seen_nonces WHERE seen_at < now() at time zone 'utc' - interval '600 seconds'"), 0);
  // A separate session sees the new time although this test never commits db, so signed_node() has
  // to commit its own work.
  db::Session check;
  EXPECT_GE(*hub_rows::find_node(store_.node.id, check)->last_seen, before);

  // The same request again, or another store's with the same nonce.
  EXPECT_EQ(outcome(r), "Request not accepted");
  // The other store's signature is valid, yet the nonce is spent: nonces are unique across all
  // stores, not per store.
  TestStore other = make_store();
  EXPECT_EQ(outcome(request(s, other)), "Request not accepted");
}

TEST_F(HubSignedRequests, ARacingReplayIsRefusedNotAnError) {
  Signed s = fresh();
  api::Request r = request(s, store_);
  // Another request with this nonce is mid-transaction: the check waits for
  // it and, once it commits, refuses this one as a replay.
  db::Session first;
  first.exec("INSERT INTO seen_nonces (nonce, node_id, seen_at) VALUES ($1, $2, now())", s.nonce,
             store_.node.id);
  // Written by the thread and read only after join(), so it needs no lock.
  std::string result = "pending";
  std::thread second([&] { result = outcome(r); });
  // Committing before the second insert is blocked would only test an ordinary replay, so the loop
  // watches the server's activity view until that insert is waiting on a lock.
  while (count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
               "query LIKE 'INSERT INTO seen_nonces%'") == 0)
    std::this_thread::yield();
  first.commit();
  second.join();
  EXPECT_EQ(result, "Request not accepted");
}

TEST_F(HubSignedRequests, EveryHeaderIsRequired) {
  for (const char* missing : {"x-qx-node", "x-qx-timestamp", "x-qx-nonce", "x-qx-signature"}) {
    api::Request r = request(fresh(), store_);
    r.headers.set(missing, "");
    EXPECT_EQ(outcome(r), "Unsigned request") << missing;
    r.headers.remove(missing);
    EXPECT_EQ(outcome(r), "Unsigned request") << missing;
  }
  api::Request unknown = request(fresh(), store_);
  unknown.headers.set("x-qx-node", "no-such-node");
  // Both the node and the signature are bad here. "Unsigned request" shows that missing headers
  // are noticed before the node is looked up.
  unknown.headers.set("x-qx-signature", "");
  EXPECT_EQ(outcome(unknown), "Unsigned request");
}

TEST_F(HubSignedRequests, RefusalsAllLookAlike) {
  TestStore revoked = make_store(true), stranger = make_store();
  // `change` gets the fields and the request already signed from them. Editing r spoils the
  // signature; a case that edits s must call request() again, so that only the edited field is at
  // fault.
  auto with = [&](auto change) {
    Signed s = fresh();
    api::Request r = request(s, store_);
    change(s, r);
    return outcome(r);
  };
  long long now = static_cast<long long>(sync::signing::unix_now());
  struct Case {
    const char* name;
    // Filled in while the table is built, so all the requests have run before the loop compares
    // the first answer.
    std::string detail;
  } cases[] = {
      {"unknown node", with([](Signed&, api::Request& r) { r.headers.set("x-qx-node", "0f0e0d0c-0000-4000-8000-000000000000"); })},
      {"revoked node", outcome(request(fresh(), revoked))},
      {"other key", with([&](Signed& s, api::Request& r) { r = request(s, stranger); r.headers.set("x-qx-node", store_.node.id); })},
      {"body changed", with([](Signed&, api::Request& r) { r.body += "!"; })},
      {"path changed", with([](Signed&, api::Request& r) { r.path = "/api/link/rollups"; })},
      {"stale", with([&](Signed& s, api::Request& r) { s.timestamp = std::to_string(now - 400); r = request(s, store_); })},
      {"ahead", with([&](Signed& s, api::Request& r) { s.timestamp = std::to_string(now + 400); r = request(s, store_); })},
      {"fraction", with([&](Signed& s, api::Request& r) { s.timestamp = std::to_string(now) + ".5"; r = request(s, store_); })},
      {"letters", with([&](Signed& s, api::Request& r) { s.timestamp = "12ab"; r = request(s, store_); })},
      {"long nonce", with([&](Signed& s, api::Request& r) { s.nonce = std::string(41, 'n'); r = request(s, store_); })},
      {"garbage signature", with([](Signed&, api::Request& r) { r.headers.set("x-qx-signature", "***"); })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.detail, "Request not accepted") << c.name;
  // Nothing of a refusal is stored.
  EXPECT_EQ(count("SELECT count(*) FROM seen_nonces WHERE node_id = '" + store_.node.id + "'"), 0);
  db::Session s;
  // An attempt that fails must not make the store look recently in touch.
  EXPECT_FALSE(hub_rows::find_node(store_.node.id, s)->last_seen);
}

TEST_F(HubSignedRequests, WindowEdgesAndEmptyBody) {
  long long now = static_cast<long long>(sync::signing::unix_now());
  Signed s = fresh();
  // 290 seconds old is still accepted, while the 400 used above is refused on either side of the
  // clock.
  s.timestamp = std::to_string(now - 290);
  s.body = "";
  EXPECT_EQ(outcome(request(s, store_)), "");
  api::Request big = request(fresh(), store_);
  // One byte over the limit, and no longer the body that was signed: a 413 instead of a 401 shows
  // that size is checked before the signature.
  big.body.assign(hub_auth::MAX_SIGNED_BODY + 1, 'x');
  db::Session db;
  try {
    hub_auth::signed_node(big, db);
    ADD_FAILURE() << "an oversized body reached the check";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 413);
  }
}

}  // namespace
}  // namespace corvance::testing
