/*
 * Drives the /api/recovery routes through a test client and checks the answers together with what
 * they leave behind: the passphrase in force, the environment file and the audit events. The
 * fixture signs in an admin, whose token the client sends and whose id selects the audit events to
 * inspect. Tests change the key through KeyEnv and the recorded check value through settings_repo,
 * and the routes see both on the next request. The environment file is named but not created, so
 * its existence shows that a route wrote it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/repository/audit_repo.h"
#include "db/repository/settings_repo.h"
#include "documents/fixtures.h"
#include "support/answer_check.h"
#include "support/db_fixture.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class RecoveryApiTest : public DocumentDbTest {
 protected:
  void SetUp() override {
    DocumentDbTest::SetUp();
    // A skip in the base SetUp returns from that call alone, so it has to be checked again before
    // the sign-in.
    if (IsSkipped()) return;
    env_file = dir.path / ".env";
    keys.env_file(env_file.string());
    admin = make_signed_in(db::EmployeeRole::admin, "Ana", "Owner");
    client.with_token(admin.token);
  }
  std::vector<std::string> cleared_settings() const override {
    // shop_name is cleared as well because the card test stores one.
    return {"doc_key_check", "recovery_key_acknowledged_at", "recovery_key_acknowledged_by", "shop_name"};
  }
  // Newest first, and limited to this admin, so events written by other employees do not disturb
  // the counts.
  std::vector<audit_repo::ListedEvent> events() { return events_of(admin.employee.id); }
  std::string file_text() { return slurp(env_file); }

  TempDir dir;
  fs::path env_file;
  SignedIn admin;
  TestClient client;
};

TEST_F(RecoveryApiTest, StatusReportsTheKeySource) {
  auto r = client.get("/api/recovery/status");
  ASSERT_EQ(r.status, 200) << r.body;
  // With no key, no recorded value and no encrypted documents, "unknown" still counts as ok.
  EXPECT_EQ(r.json(), (Json{{"enabled", false},
                           {"source", "none"},
                           {"escrowable", false},
                           {"machine_bound", false},
                           {"key_state", {{"status", "unknown"}, {"ok", true}, {"message", ""}}},
                           {"acknowledgement", {{"acknowledged_at", ""}, {"acknowledged_by", ""}}},
                           {"env_file", env_file.string()}}));

  keys.key_file((dir.path / "doc.key").string());
  auto j = client.get("/api/recovery/status").json();
  EXPECT_EQ(j["source"], "keyfile");
  EXPECT_EQ(j["escrowable"], false);
  EXPECT_EQ(j["machine_bound"], true);
  // A key is now available, but no check value has been recorded for it.
  EXPECT_EQ(j["key_state"]["status"], "unrecorded");
}

TEST_F(RecoveryApiTest, RevealRefusesWithoutAPassphrase) {
  auto r = client.get("/api/recovery/key");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(),
            "No recovery key is configured on this install \xE2\x80\x94 ID photos are stored unencrypted.");

  keys.key_file((dir.path / "doc.key").string());
  r = client.get("/api/recovery/key");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(),
            "This install uses a machine-bound key file, which cannot be copied to another machine. "
            "There is no recovery card to print \xE2\x80\x94 ID photos would not survive a move to new "
            "hardware.");
  // Neither refusal disclosed a key, so neither may leave a disclosure event.
  EXPECT_TRUE(events().empty());
}

TEST_F(RecoveryApiTest, RevealShowsTheCardAndAuditsWithoutTheKey) {
  // The padding must not reach the card: the key comes back as "maple river stone".
  keys.passphrase("  maple river stone  ");
  settings_repo::set_setting("shop_name", "Gold Coast Pawn");
  auto r = client.get("/api/recovery/key");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["key"], "maple river stone");
  EXPECT_EQ(j["shop_name"], "Gold Coast Pawn");
  EXPECT_EQ(j["check_value"].get<std::string>().size(), 32u);
  EXPECT_EQ(j["check_value"], *doc_crypto::check_value());
  // Tells browsers and proxies not to keep a copy of an answer that contains the key.
  EXPECT_EQ(r.header("Cache-Control"), "no-store");

  auto ev = events();
  // ASSERT rather than EXPECT, because ev[0] is read next and must exist.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].action, "recovery.key_disclose");
  EXPECT_EQ(ev[0].entity_type, "system");
  // Matching the whole text also proves that the key was not copied into the audit log.
  EXPECT_EQ(ev[0].detail, "Recovery key displayed");
}

TEST_F(RecoveryApiTest, EnteringAKeyAppliesAndPersistsItEvenOnMismatch) {
  // The data was encrypted under the original install's key.
  keys.passphrase("original key");
  // The recorded check value stands for the encrypted data; no document row is needed to get
  // "no_key" or "mismatch".
  settings_repo::set_setting("doc_key_check", *doc_crypto::check_value());
  keys.no_key();
  EXPECT_EQ(client.get("/api/recovery/status").json()["key_state"]["status"], "no_key");

  // A key that does not match is still accepted with 200, put in force and written to the file.
  // The mismatch shows up in key_state alone, so a caller must look there and not just at the
  // status code.
  auto r = client.post("/api/recovery/key", {{"key", "wrong key"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["applied"], true);
  EXPECT_EQ(j["persisted"], true);
  EXPECT_EQ(j["reason"], "");
  EXPECT_EQ(j["env_file"], env_file.string());
  EXPECT_EQ(j["key_state"]["status"], "mismatch");
  EXPECT_EQ(j["key_state"]["ok"], false);
  EXPECT_EQ(doc_crypto::passphrase(), "wrong key");
  EXPECT_EQ(file_text(), "DOC_ENCRYPTION_KEY=wrong key\n");

  // The trimmed key gives the recorded check value again, so the state returns to "ok", and the
  // line in the file is replaced rather than joined by a second one.
  r = client.post("/api/recovery/key", {{"key", " original key "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["key_state"], (Json{{"status", "ok"}, {"ok", true}, {"message", ""}}));
  EXPECT_EQ(file_text(), "DOC_ENCRYPTION_KEY=original key\n");

  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  // Events come newest first, so the first entry, the wrong key, is at index 1.
  EXPECT_EQ(ev[1].detail, "Recovery key entered (result: mismatch)");
  EXPECT_EQ(ev[0].detail, "Recovery key entered (result: ok)");
  for (const auto& e : ev) EXPECT_EQ(e.detail->find("original key"), std::string::npos);
}

TEST_F(RecoveryApiTest, EnteringABadKeyChangesNothing) {
  keys.passphrase("in force");
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // A blank key or one with a control character is answered with 400 and a message; a missing or
  // non-text key is answered with 422. Written as it stands, the second case would add a
  // DOC_KEY_FILE line to the environment file.
  const Case cases[] = {
      {Json{{"key", "   "}}, 400, "No key provided."},
      {Json{{"key", "line one\nDOC_KEY_FILE=/tmp/x"}}, 400,
       "The recovery key must be one line of text without control characters. Check the key and "
       "enter it again."},
      {Json::object(), 422, ""},
      {Json{{"key", 12345}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto r = client.post("/api/recovery/key", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    // An empty detail means the message is not compared, which applies to the 422 cases.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  EXPECT_EQ(doc_crypto::passphrase(), "in force");
  // The fixture never creates this file, so finding it would mean a rejected key had been written.
  EXPECT_FALSE(fs::exists(env_file));
  EXPECT_TRUE(events().empty());
}

TEST_F(RecoveryApiTest, AcknowledgeRecordsWhoAndWhen) {
  // A missing flag and an explicit false are refused alike; confirmation has to be stated.
  for (const Json& body : {Json::object(), Json{{"confirmed", false}}}) {
    auto r = client.post("/api/recovery/acknowledge", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "Confirm you have saved the recovery key to continue.");
  }
  auto r = client.post("/api/recovery/acknowledge", {{"confirmed", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto ack = r.json();
  EXPECT_EQ(ack["acknowledged_by"], "Ana Owner");
  EXPECT_TRUE(parse_timestamp(ack["acknowledged_at"].get<std::string>()));
  // Reading it back through the status route shows that the name and time were stored, not just
  // echoed.
  EXPECT_EQ(client.get("/api/recovery/status").json()["acknowledgement"], ack);
  EXPECT_EQ(events()[0].detail, "Recovery key saved and acknowledged by Ana Owner");
}

TEST_F(RecoveryApiTest, EveryRouteIsForAdminsOnly) {
  keys.passphrase("secret");
  for (auto role : {db::EmployeeRole::manager, db::EmployeeRole::associate}) {
    TestClient other;
    other.with_token(make_signed_in(role).token);
    // These bodies would be accepted from an admin, so a 403 comes from the role and not from
    // validation. A null body marks a request sent without one.
    const std::pair<const char*, Json> calls[] = {
        {"GET /api/recovery/status", nullptr},
        {"GET /api/recovery/key", nullptr},
        {"POST /api/recovery/key", Json{{"key", "taken over"}}},
        {"POST /api/recovery/acknowledge", Json{{"confirmed", true}}},
    };
    for (const auto& [call, body] : calls) {
      std::string c(call);
      // Splits the label at its space: "GET /api/recovery/key" gives the method "GET" and the path
      // "/api/recovery/key".
      auto sp = c.find(' ');
      auto r = other.send(c.substr(0, sp), c.substr(sp + 1),
                          body.is_null() ? std::nullopt : std::optional<Json>(body));
      EXPECT_EQ(r.status, 403) << call;
      EXPECT_EQ(r.detail(), "Admin access required");
    }
  }
  // "taken over" was posted under both roles, so the old passphrase shows that the refusal came
  // before the key was applied.
  EXPECT_EQ(doc_crypto::passphrase(), "secret");
  // No token at all gives 401, unlike the 403 for a signed-in employee with the wrong role.
  EXPECT_EQ(client.without_token().get("/api/recovery/status").status, 401);
}

// Every answer as described: the status with nothing set up and with a
// recorded, acknowledged key, the card, and a key entered.
TEST_F(RecoveryApiTest, AnswersMatchTheirDescribedSchemas) {
  AnswerCheck check(client);
  check.add("GET", "/api/recovery/status", client.get("/api/recovery/status"));
  keys.passphrase("maple river stone");
  // Recording the value of the key in force makes the later answers carry a matching key state
  // instead of "unrecorded".
  settings_repo::set_setting("doc_key_check", *doc_crypto::check_value());
  check.add("GET", "/api/recovery/key", client.get("/api/recovery/key"));
  // Posts the passphrase already in force, so the state still matches afterwards.
  check.add("POST", "/api/recovery/key", client.post("/api/recovery/key", {{"key", "maple river stone"}}));
  check.add("POST", "/api/recovery/acknowledge", client.post("/api/recovery/acknowledge", {{"confirmed", true}}));
  // Asked again after the acknowledgement, so the schema is checked with those fields filled in as
  // well as empty.
  check.add("GET", "/api/recovery/status", client.get("/api/recovery/status"));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance::testing
