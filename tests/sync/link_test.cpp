// The store link against a fake Hub on loopback: the contract's documents,
// pairing and its refusals, one cycle's pushes and pulls, the status card
// and the routes' guards.
#include "integrations/sync/link.h"

#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/doc_crypto.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/repository/settings_repo.h"
#include "integrations/sync/bans.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/hubclient.h"
#include "support/answer_check.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/shop_db.h"
#include "support/test_client.h"
#include "sync/fake_hub.h"

namespace corvance::sync {
namespace {

namespace fs = std::filesystem;
using corvance::testing::ScopedEnv;
using corvance::testing::TestClient;
using testing::FakeHub;
using Json = nlohmann::ordered_json;

// Members are made in the order they stand, so the scratch directory exists before SYNC_DIR takes
// its path, and the passphrase is in the environment before SetUp runs. The tests that follow
// start from an unlinked store with an empty cache and no customers, items or loans.
class SyncDb : public corvance::testing::ShopDbTest {
 protected:
  fs::path dir_ = corvance::testing::fresh_scratch_dir("sync");
  ScopedEnv sync_dir_{"SYNC_DIR", dir_.c_str()};
  ScopedEnv doc_key_{"DOC_ENCRYPTION_KEY", "sync test passphrase"};
  ScopedEnv key_file_{"DOC_KEY_FILE", nullptr};

  void SetUp() override {
    ShopDbTest::SetUp();
    // The base may skip the test, and a skip inside its SetUp returns only from there; without
    // this check the code below would go on to the database.
    if (IsSkipped()) return;
    // Follows the change of the environment, as after each change of passphrase in these tests, so
    // that the at-rest key belongs to this fixture's passphrase and not to an earlier test's.
    doc_crypto::reset();
    db::Session s;
    // The ledgers refuse DELETE.
    corvance::testing::truncate_tables(s, "loan_events, transactions, layaway_payments, cash_drawer_sessions");
    // The order matters: loans and layaways name customers and items and are emptied before them,
    // and sync_tombstones comes after the tables whose deletions leave tombstones. Emptied
    // earlier, it would hold this clean-up's own deletions when a test reads it.
    for (const char* table : {"customer_documents", "sms_messages", "want_list_entries", "store_credit_entries",
                              "loans", "layaways", "item_photos", "items", "customers", "sync_tombstones",
                              "sync_remote.state", "sync_remote.documents", "sync_remote.stores"})
      s.exec(std::string("DELETE FROM ") + table);
    // The backslash makes the underscore literal in LIKE, where it would otherwise match any one
    // character. Removing the sync_ settings takes the node id and the Hub's addresses with them,
    // so the store is unlinked; the company key has a setting of its own and is named apart.
    s.exec("DELETE FROM settings WHERE key LIKE 'sync\\_%' OR key = $1 OR key = 'shop_name'",
           std::string(bans::KEY_SETTING));
    mark_audit_floor(s);
    s.commit();
  }
  void TearDown() override { doc_crypto::reset(); }

  // Reads in a session of its own and so sees only what the code under test has committed. A key
  // without a value comes back as nullopt, which the tests compare with directly.
  static std::optional<std::string> state(const std::string& key) {
    db::Session s;
    return link::_state_get(s, key);
  }
  // Commits before returning, because the status card and the cycle read the state through other
  // sessions.
  static void set_state(const std::string& key, const std::optional<std::string>& value) {
    db::Session s;
    link::_state_set(s, key, value);
    s.commit();
  }
  // An empty cache, its cursor back at the start.
  static void empty_cache() {
    db::Session s;
    s.exec("DELETE FROM sync_remote.documents");
    // With no cursor the next pull asks from since 0. If the row stayed, the pull would ask from
    // beyond the pages a test is about to serve again.
    s.exec("DELETE FROM sync_remote.state WHERE key = 'hub_cursor'");
    s.commit();
  }
  static std::string setting(const std::string& key) {
    return settings_repo::get_setting(key).value_or("");
  }
  // Waits until every transaction of the cluster that began before now has
  // ended (other test processes share it), so rows written so far lie below
  // the publishing bound; returns that bound.
  static std::string settle() {
    std::string mark;
    {
      db::Session s;
      // Asking for the current transaction id assigns one, so the mark is a real transaction,
      // later than every one that has written the rows so far. The block commits it before the
      // wait starts: left open, it would itself hold the snapshot's lower end at the mark and the
      // loop could not end.
      mark = s.exec("SELECT pg_current_xact_id()::text")[0][0].text();
      s.commit();
    }
    while (true) {
      // The snapshot's xmin is the lowest transaction id still running. With a mark of 100 and
      // transaction 98 open elsewhere it gives 98 and the loop waits; once 98 has ended it is 101
      // or more and is returned. The comparison is made as xid8, since as text "99" would come
      // after "100".
      const auto r = db::read_once(
          "SELECT pg_snapshot_xmin(pg_current_snapshot())::text AS x, "
          "pg_snapshot_xmin(pg_current_snapshot()) > CAST($1 AS xid8) AS past",
          mark);
      if (r[0]["past"].boolean()) return r[0]["x"].text();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Rows written in one statement, stamped by the change-tracking triggers.
  static void seed_customers(int n, const std::string& first = "Cust") {
    db::Session s;
    s.exec("INSERT INTO customers (first_name, last_name) SELECT $1, 'No' || g FROM generate_series(1, $2) g", first,
           n);
    s.commit();
  }
  static void seed_items(int n) {
    db::Session s;
    // Descriptions run from 'Item 1' to 'Item n', and the test of pages and tombstones picks its
    // rows by these names.
    s.exec("INSERT INTO items (description, category, condition, status, asking_price) "
           "SELECT 'Item ' || g, 'jewelry', 'good', 'available', 10 FROM generate_series(1, $1) g",
           n);
    s.commit();
  }
};

// ------------------------------------------------------------ contract

TEST_F(SyncDb, ContractDocumentsCarryTextMoneyGlobalIdsAndFingerprints) {
  // The walk-in customer makes no document of its own, yet the sale further down still names its
  // global id as customer_gid.
  const auto walk_in = customer(db::Customer{.first_name = "Walk-in", .last_name = "Cash", .is_system = true});
  // The blanks around the number are deliberate: the published last four are "3456" and the
  // fingerprint equals that of the trimmed "D12-3456".
  const auto ann = customer(db::Customer{.first_name = "Ann",
                                         .last_name = "O'Hara",
                                         .date_of_birth = corvance::testing::at("1980-02-03T00:00:00"),
                                         .id_number = " D12-3456 ",
                                         .id_state = "mi"});
  // A number of three characters and no state: "123" goes out whole as id_last4, and there is no
  // id_hash.
  const auto bob = customer(db::Customer{.first_name = "Bob", .last_name = "Li", .id_number = "123"});
  const auto ring = item(db::Item{.description = "Ring", .purity = Decimal("0.5850"), .cost_basis = Decimal("0"),
                                  .asking_price = Decimal("450")});
  const auto clerk = employee();
  {
    db::Session s;
    s.exec("INSERT INTO transactions (type, customer_id, item_id, employee_id, amount) VALUES ('sale', $1, $2, $3, 450)",
           walk_in.id, ring.id, clerk.id);
    s.commit();
  }
  // Taken once the rows are committed, so that all their stamps lie below it. fetch_changes leaves
  // out rows stamped at or above this bound.
  const std::string hi = settle();
  db::Session s;
  const auto& specs = contract::SPECS();
  // The test picks the kinds by position (1 customers, 2 items, 5 transactions), so a change in
  // the list stops it here instead of comparing the wrong kind.
  ASSERT_EQ(specs.size(), 9u);

  // No lower bound means a full snapshot; 500 is the page size, 0 the local id to start after, and
  // "k" stands as the company key that the fingerprints are made with.
  auto customers = contract::fetch_changes(s, specs[1], std::nullopt, hi, 500, 0, {"k"}).docs;
  ASSERT_EQ(customers.size(), 2u);  // the walk-in customer is never published
  const auto& a = customers[0];
  EXPECT_EQ(a["type"], "customer");
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(a["version"].is_string());
  EXPECT_EQ(a["deleted"], false);
  EXPECT_EQ(a["data"]["id_last4"], "3456");
  // Computed apart from the stored row, from the trimmed number, so this also shows that blanks
  // typed around an id number don't change the fingerprint.
  EXPECT_EQ(a["data"]["id_hash"], bans::hashes(std::string("k"), {.id_state = "mi", .id_number = "D12-3456"}).id_hash);
  EXPECT_EQ(a["data"]["name_dob_hash"].get<std::string>().size(), 40u);
  // The id number and the birth date never leave the store as they are: what goes out is the last
  // four characters and the keyed hashes.
  EXPECT_FALSE(a["data"].contains("id_number"));
  EXPECT_FALSE(a["data"].contains("date_of_birth"));
  EXPECT_EQ(customers[1]["data"]["id_last4"], "123");
  EXPECT_FALSE(customers[1]["data"].contains("id_hash"));
  // Without the company key: no fingerprints at all.
  const auto plain = contract::fetch_changes(s, specs[1], std::nullopt, hi).docs;
  EXPECT_FALSE(plain[0]["data"].contains("id_hash"));
  EXPECT_FALSE(plain[0]["data"].contains("name_dob_hash"));

  const auto items = contract::fetch_changes(s, specs[2], std::nullopt, hi).docs;
  ASSERT_EQ(items.size(), 1u);
  // Decimals travel as text at their column's scale: 450 becomes "450.00", 0 becomes "0.00", and
  // the purity keeps its four places.
  EXPECT_EQ(items[0]["data"]["asking_price"], "450.00");
  EXPECT_EQ(items[0]["data"]["cost_basis"], "0.00");
  EXPECT_EQ(items[0]["data"]["purity"], "0.5850");
  // The row's own id goes out as local_id, while the document's "id" is the global one. A plain id
  // inside the data would be easy to mistake for it.
  EXPECT_EQ(items[0]["data"]["local_id"], ring.id);
  EXPECT_FALSE(items[0]["data"].contains("id"));

  const auto sales = contract::fetch_changes(s, specs[5], std::nullopt, hi).docs;
  ASSERT_EQ(sales.size(), 1u);
  const auto& d = sales[0]["data"];
  EXPECT_EQ(sales[0]["type"], "transaction");
  EXPECT_EQ(d["type"], "sale");
  EXPECT_EQ(d["amount"], "450.00");
  EXPECT_EQ(d["customer_gid"], walk_in.global_id);
  EXPECT_EQ(d["item_gid"], items[0]["id"]);
  EXPECT_TRUE(d["original_transaction_gid"].is_null());

  // Stamped at or above the bound: the next window's.
  EXPECT_TRUE(contract::fetch_changes(s, specs[2], hi, hi).docs.empty());
  // Starting after the last row gives an empty page whose last_id is the id passed in, not 0, so a
  // caller that pages on from it doesn't begin again.
  const auto empty = contract::fetch_changes(s, specs[2], std::nullopt, hi, 500, ring.id);
  EXPECT_TRUE(empty.docs.empty());
  EXPECT_EQ(empty.last_id, ring.id);
  (void)bob;
}

// Every kind's documents, built by the database, are the contract's
// documents as made from the whole row (fields in order, the local id, each
// foreign key's global id, the derived members), for rows with awkward
// values: quotes, backslashes, control and non-ASCII characters, decimals
// of every scale, nulls.
TEST_F(SyncDb, ContractDocumentsOfEveryKindAreTheRowsFieldsInOrder) {
  {
    db::Session s;
    // One statement builds the whole chain, each step taking the ids the earlier ones return, and
    // leaves at least one row for each of the nine kinds. The amounts are written with differing
    // scales (100.5, 10.10, 0.001) so that the text of each decimal is put to the test.
    s.exec(R"(
WITH e AS (INSERT INTO employees (first_name, last_name, pin_hash, role, global_id)
           VALUES ('Zoë', 'O''Neil \ "Q"', 'x', 'manager', gen_random_uuid()) RETURNING id),
c AS (INSERT INTO customers (first_name, last_name, date_of_birth, id_type, id_number, id_state, city, is_banned, phone)
      VALUES ('Ann', E'Tab\there', '1980-02-03', 'passport', ' X-12 345 ', 'on', 'Zürich', true, NULL) RETURNING id),
i AS (INSERT INTO items (description, category, condition, status, asking_price, cost_basis, purity, weight_grams,
                         quantity, metal)
      VALUES (E'Ring\n"14k"', 'jewelry', 'good', 'available', 450, 0.5, 0.5850, 3.10, 2, 'gold') RETURNING id),
l AS (INSERT INTO loans (customer_id, item_id, principal, interest_rate, due_at, amount_paid)
      SELECT c.id, i.id, 100.5, 0.25, '2027-01-31 12:00:00', 0 FROM c, i RETURNING id),
le AS (INSERT INTO loan_events (loan_id, event_type, amount, payment_type)
       SELECT l.id, 'payment', 10.10, 'cash' FROM l RETURNING id),
t AS (INSERT INTO transactions (type, customer_id, item_id, employee_id, amount, tax_amount, quantity)
      SELECT 'sale', c.id, i.id, e.id, 1234567.89, 0.001, 1 FROM c, i, e RETURNING id),
la AS (INSERT INTO layaways (customer_id, item_id, employee_id, total_price, deposit, amount_paid)
       SELECT c.id, i.id, e.id, 500, 50, 50 FROM c, i, e RETURNING id),
lp AS (INSERT INTO layaway_payments (layaway_id, employee_id, amount) SELECT la.id, e.id, 25.5 FROM la, e RETURNING id)
INSERT INTO cash_drawer_sessions (employee_id, opening_amount, closing_amount) SELECT e.id, 200, NULL FROM e)");
    s.commit();
  }
  const std::string hi = settle();
  const contract::Context ctx{"company-key"};
  db::Session s;
  for (const auto& spec : contract::SPECS()) {
    const auto page = contract::fetch_changes(s, spec, std::nullopt, hi, 500, 0, ctx);
    // Without this a kind that has no row would pass unnoticed, since the loop below would have
    // nothing to compare.
    ASSERT_FALSE(page.docs.empty()) << spec.doc_type;
    for (const auto& doc : page.docs) {
      // The reference: the whole row, its fields picked in order.
      const db::Result rows = s.exec("SELECT to_jsonb(t)::text AS j, t.sync_xid::text AS x FROM " +
                                         db::quote_ident(spec.table) + " t WHERE t.global_id = $1::uuid",
                                     doc["id"].get<std::string>());
      ASSERT_EQ(rows.size(), 1u) << spec.doc_type;
      const Json row = contract::parse_row(rows[0]["j"].text());
      Json data = Json::object();
      // A field the row lacks is entered as null instead of left out. The id is passed over
      // because it goes out as local_id, after the plain fields.
      for (const auto& f : spec.fields)
        if (f != "id") data[f] = row.value(f, Json(nullptr));
      if (std::find(spec.fields.begin(), spec.fields.end(), "id") != spec.fields.end()) data["local_id"] = row["id"];
      for (const auto& fk : spec.fks) {
        Json gid = nullptr;
        // A foreign key that is null has no row to look up, so its member stays null, as for a
        // sale with no original transaction.
        if (row[fk.column].is_number_integer())
          gid = s.exec("SELECT global_id::text AS g FROM " + db::quote_ident(fk.table) + " WHERE id = $1",
                       row[fk.column].get<long long>())[0]["g"].text();
        data[fk.member] = gid;
      }
      if (spec.derive) {
        // Derived members come last and replace a member of the same name where there is one.
        const Json derived = spec.derive(row, ctx);
        for (const auto& [k, v] : derived.items()) data[k] = v;
      }
      const Json expected{{"type", spec.doc_type}, {"id", doc["id"]}, {"version", rows[0]["x"].text()},
                          {"deleted", false}, {"data", data}};
      // ordered_json keeps its members as a sequence and compares them in order, so this checks
      // the order of the fields as well as their values.
      EXPECT_EQ(doc, expected) << spec.doc_type;
    }
  }
}

TEST_F(SyncDb, ContractPagesAndTombstones) {
  seed_items(5);
  db::Session s;
  // Read after the items were committed and ended at once, so the deletions further down get
  // higher transaction ids and fall inside the window from lo to hi.
  const std::string lo = s.exec("SELECT pg_current_xact_id()::text")[0][0].text();
  s.commit();
  // A row never stamped only goes out in a full snapshot, with a null version.
  s.exec("SET LOCAL session_replication_role = replica");
  s.exec("UPDATE items SET sync_xid = NULL WHERE description = 'Item 1'");
  s.commit();
  s.exec("DELETE FROM items WHERE description IN ('Item 2', 'Item 3')");
  s.exec("INSERT INTO sync_tombstones (table_name, global_id) VALUES ('photos', gen_random_uuid())");
  s.commit();
  const std::string hi = settle();
  const auto& item_spec = *contract::spec_by_table("items");

  std::vector<long long> ids;
  long long after = 0;
  // Pages of two over the three items left: two documents, then one, then an empty page that ends
  // the loop. Each page starts after the last_id of the one before.
  while (true) {
    auto page = contract::fetch_changes(s, item_spec, std::nullopt, hi, 2, after);
    if (page.docs.empty()) break;
    for (const auto& d : page.docs) ids.push_back(d["data"]["local_id"]);
    after = page.last_id;
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // 'Item 1' was inserted first and has the lowest id, so the document without a stamp is the
  // first of a full snapshot.
  EXPECT_TRUE(contract::fetch_changes(s, item_spec, std::nullopt, hi).docs[0]["version"].is_null());

  // Without a lower bound there are no tombstones at all: a full snapshot carries what exists, not
  // what was deleted before it.
  EXPECT_TRUE(contract::fetch_tombstones(s, std::nullopt, hi).empty());
  const auto gone = contract::fetch_tombstones(s, lo, hi);
  ASSERT_EQ(gone.size(), 2u);  // the unknown table's is left out
  EXPECT_EQ(gone[0]["type"], "item");
  EXPECT_EQ(gone[0]["deleted"], true);
  EXPECT_TRUE(gone[0]["data"].empty());
}

// ------------------------------------------------------------ pairing

TEST_F(SyncDb, PairingStoresTheLinkAndSealsTheInvite) {
  FakeHub hub;
  seed_customers(1);
  {
    db::Session s;
    // A store left from an earlier link, put there to show that pairing empties the list; the
    // count further down is 0.
    s.exec("INSERT INTO sync_remote.stores (store_id, code, name) VALUES (gen_random_uuid(), 'OLD', 'Old')");
    s.commit();
  }
  // The blanks and the line break around the key stand for a careless paste, and pairing takes the
  // key all the same.
  const Json reply = hubclient::pair("  " + hub.link_key() + "\n", "Main Street");
  EXPECT_EQ(reply["node_id"], "node-7");
  ASSERT_EQ(hub.pair_requests.size(), 1u);
  const Json& inner = hub.pair_requests[0];
  EXPECT_EQ(inner["invite_code"], "ABCD-EFGH-JKLM");
  EXPECT_EQ(inner["store_name"], "Main Street");
  EXPECT_EQ(inner["contract"], std::string(contract::CONTRACT));
  EXPECT_EQ(inner["pos_version"], "0.2.0");
  EXPECT_EQ(inner["store_id"], hubclient::store_id());
  // The Hub was given the public half of the key now on disk. The fake checks every later
  // signature against it, so a mismatch here would turn each signed call into a 401.
  EXPECT_EQ(inner["public_key"], signing::public_key_text(hubclient::load_or_create_key()));

  const auto cfg = hubclient::config();
  EXPECT_EQ(cfg.hub_url, hub.url());
  EXPECT_EQ(cfg.hub_urls, std::vector<std::string>{hub.url()});  // the reply named none
  EXPECT_EQ(cfg.node_id, "node-7");
  EXPECT_EQ(cfg.store_code, "S2");
  EXPECT_EQ(cfg.store_name, "Second Street");
  EXPECT_EQ(cfg.hub_name, "Acme Hub");
  EXPECT_EQ(cfg.hub_ca_pem, "");
  // Nineteen characters are a date and time to the second, as in 2025-01-02T10:00:00, with no
  // fraction or zone.
  EXPECT_EQ(cfg.paired_at.size(), 19u);
  EXPECT_TRUE(hubclient::is_paired());
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.stores"), 0);
  EXPECT_EQ(bans::_key(), "company-secret");  // kept from the pairing reply, encrypted
  // rfind from position 0 is a starts-with test: the stored text begins with "enc:", while _key()
  // on the line before gives the key in the clear.
  EXPECT_EQ(setting(std::string(bans::KEY_SETTING)).rfind("enc:", 0), 0u);
  // The mask leaves the permission bits alone, and they must be exactly owner read and write,
  // because the file holds the store's private key.
  EXPECT_EQ(fs::status(hubclient::key_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Unlinking keeps the store id and forgets the rest.
  const std::string id = hubclient::store_id();
  hubclient::unpair();
  EXPECT_FALSE(hubclient::is_paired());
  EXPECT_EQ(hubclient::store_id(), id);
  EXPECT_EQ(hubclient::config().hub_url, "");
  // Both private keys go, the one for signing and the one for sealing, so nothing on disk can
  // speak for the old link.
  EXPECT_FALSE(fs::exists(hubclient::key_path()));
  EXPECT_FALSE(fs::exists(hubclient::seal_key_path()));
}

TEST_F(SyncDb, PairingRefusalsReachTheUserWordForWord) {
  FakeHub hub;
  corvance::testing::LoopbackServer other;
  int status = 409;
  std::string body;
  // The handler holds status and body by reference, so each case sets the two variables and then
  // pairs. The call returns only when the answer is in, so the next change can't overtake it.
  other.http.Post("/api/link/pair", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  other.start();
  const std::string key_x = seal::public_text(hub.key);
  // Every key made here carries the real Hub's public key, whatever addresses it names, so another
  // server that answers can't produce a box that opens.
  auto key_for = [&](std::vector<std::string> urls, std::string pin = "") {
    return linkkey::encode(urls, "ABCD-EFGH-JKLM", key_x, pin);
  };
  // Turns the outcome into text: the exception's message, or "(paired)" when nothing was thrown,
  // so one comparison also catches a pairing that should have failed.
  auto message_of = [&](const std::string& link_key) -> std::string {
    try {
      hubclient::pair(link_key, "Main");
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(paired)";
  };
  // An address that refuses the connection at once, as nothing listens on that port, for the case
  // of a Hub that can't be reached.
  const std::string dead = "http://127.0.0.1:1";
  // Key files of an earlier link stay as they were through every refusal.
  fs::create_directories(dir_);
  {
    // The content need not be a usable key: the refusals below must leave this exact text in
    // place, and only the pairing that succeeds may replace it.
    std::ofstream old(hubclient::key_path());
    old << "earlier key";
  }
  auto key_file = [] {
    std::ifstream in(hubclient::key_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  body = R"({"detail":"That invite code was already used."})";
  // A 409 with a JSON detail counts as the Hub's own answer, so its words are passed on after the
  // status.
  EXPECT_EQ(message_of(key_for({other.url()})), "Hub refused the link (409): That invite code was already used.");
  // A Hub that answered and refused was reached, whether or not it said why.
  for (const char* silent : {R"({"detail":null})", "{}", R"({"error":"conflict"})"}) {
    body = silent;
    EXPECT_EQ(message_of(key_for({other.url()})), "Hub refused the link (409).") << silent;
  }
  status = 530;
  body = "";
  // A 530 is read as the relay failing to reach the Hub and not as a refusal, so the address goes
  // on the list of those that couldn't be reached, with host and port.
  EXPECT_EQ(message_of(key_for({other.url()})), "Couldn't reach the Hub at any address in the link key (127.0.0.1:" +
                                                    std::to_string(other.port()) + ": relay answered 530).");
  EXPECT_EQ(message_of(key_for({dead})),
            "Couldn't reach the Hub at any address in the link key (127.0.0.1:1: connect failure).");
  // Whatever else answered is named by its status alone.
  status = 500;
  body = "<html><body>Internal error at /srv/app: secret</body></html>";
  // The body's text must not show up in the message. The ftp address is second in the key but is
  // named first, ahead of the address that was called and answered 500.
  EXPECT_EQ(message_of(key_for({other.url(), "ftp://files.example.com/x"})),
            "Couldn't reach the Hub at any address in the link key (files.example.com: not an http or https "
            "address; 127.0.0.1:" + std::to_string(other.port()) + ": answered 500).");
  // A private https address without a pin ends the pairing even though a working Hub follows it in
  // the key. The count of pairing requests further down shows that the Hub was never asked.
  EXPECT_EQ(message_of(key_for({"https://10.1.2.3", hub.url()})),
            "That link key has no certificate pin. Make a new one on the Hub.");
  // Answered by something that isn't this Hub: 200 with no box, or an HTML
  // page; with no other address the box message decides.
  status = 200;
  body = R"({"ok":true})";
  EXPECT_EQ(message_of(key_for({other.url()})),
            "The Hub's reply could not be opened -- that link key isn't from this Hub.");
  EXPECT_EQ(message_of("nonsense"), "That isn't a Corvance link key (it should start with QX1-).");
  // After all the refusals nothing is stored: no node id, the earlier key file unchanged and no
  // .pending file left beside it.
  EXPECT_FALSE(hubclient::is_paired());
  EXPECT_EQ(setting("sync_node_id"), "");
  EXPECT_EQ(key_file(), "earlier key");
  EXPECT_FALSE(fs::exists(hubclient::key_path() + ".pending"));
  // Addresses that fail, then the Hub: linked through the third, whose
  // path and query are not the Hub's business.
  EXPECT_EQ(message_of(key_for({dead, other.url(), hub.url() + "/some/page?next=/admin"})), "(paired)");
  EXPECT_EQ(hubclient::config().hub_url, hub.url());
  // One request in all, so none of the refused attempts above got through to this Hub.
  EXPECT_EQ(hub.pair_requests.size(), 1u);
  EXPECT_EQ(signing::public_key_text(hubclient::load_or_create_key()), hub.pair_requests[0]["public_key"]);
  EXPECT_EQ(message_of(hub.link_key()), hubclient::ALREADY_LINKED);
}

// ------------------------------------------------------------ transport

TEST(HubClient, AddressRulesAndOrder) {
  EXPECT_TRUE(hubclient::is_private_host("8.8.8.8"));
  EXPECT_TRUE(hubclient::is_private_host("hub"));
  EXPECT_TRUE(hubclient::is_private_host("shop.home"));
  EXPECT_TRUE(hubclient::is_private_host("::1"));
  EXPECT_FALSE(hubclient::is_private_host("hub.example.com"));
  EXPECT_EQ(hubclient::via(""), std::nullopt);
  EXPECT_EQ(hubclient::via("https://[fe80::1]:8443"), "local network");
  EXPECT_EQ(hubclient::via("https://relay.example.com"), "relay");
  EXPECT_EQ(hubclient::_url("http://h:1//", "/api/link/push"), "http://h:1/api/link/push");
  hubclient::Config cfg;
  cfg.hub_url = "b";
  cfg.hub_urls = {"a", "b", "", "c"};
  // The address that answered last goes first and the others keep their order; the blank and the
  // second "b" are dropped, so b with {a, b, "", c} gives {b, a, c}.
  EXPECT_EQ(hubclient::_ordered_urls(cfg), (std::vector<std::string>{"b", "a", "c"}));
  // A private host over https with no stored certificate throws instead of being called unchecked.
  // Plain http uses no TLS, a public name the standard check, and a stored certificate is the
  // pinned one.
  EXPECT_THROW(hubclient::_verify_for("https://192.168.1.4", ""), hubclient::HubError);
  EXPECT_EQ(hubclient::_verify_for("http://192.168.1.4", "").tls, http::Request::Tls::none);
  EXPECT_EQ(hubclient::_verify_for("https://relay.example.com", "").tls, http::Request::Tls::standard);
  EXPECT_EQ(hubclient::_verify_for("https://hub.local", "PEM").tls, http::Request::Tls::pinned_ca);
}

TEST_F(SyncDb, RequestFailsOverAndRemembersTheAddressThatAnswered) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  corvance::testing::LoopbackServer relay;
  relay.http.Post("/api/link/push", [](const httplib::Request&, httplib::Response& res) { res.status = 530; });
  relay.start();
  // Written straight to the settings after pairing, so the address tried first is the relay that
  // answers 530 and the Hub comes second.
  settings_repo::set_setting("sync_hub_url", relay.url());
  settings_repo::set_setting("sync_hub_urls", Json::array({relay.url(), hub.url()}).dump());

  auto cfg = hubclient::config();
  // The call moves on to the Hub and then records its address twice: in the Config passed in, so
  // the caller's next call starts there, and in the stored setting, for later cycles.
  EXPECT_EQ(hubclient::request("POST", "/api/link/push", Json{{"n", 1}}, &cfg)["ok"], true);
  EXPECT_EQ(cfg.hub_url, hub.url());
  EXPECT_EQ(setting("sync_hub_url"), hub.url());
  EXPECT_EQ(hub.calls("/api/link/push").at(0).body, (Json{{"n", 1}}));

  hub.refuse(401, R"({"detail":"Request not accepted"})");
  try {
    hubclient::request("POST", "/api/link/push");
    ADD_FAILURE();
  } catch (const hubclient::HubError& e) {
    // An answer from the Hub itself is a HubError with its status and reason, while the case
    // below, where no address gets through, is a HubUnreachable. The ADD_FAILURE lines catch a
    // call that throws nothing.
    EXPECT_EQ(std::string(e.what()), "Hub refused (401): Request not accepted");
  }
  // Cleared so that the relay is the one address left; otherwise the Hub remembered above would be
  // tried first and would refuse with 401.
  cfg.hub_url = "";
  cfg.hub_urls = {relay.url()};
  try {
    hubclient::request("POST", "/api/link/push", Json::object(), &cfg);
    ADD_FAILURE();
  } catch (const hubclient::HubUnreachable& e) {
    EXPECT_EQ(std::string(e.what()), "Hub unreachable (127.0.0.1:" + std::to_string(relay.port()) + ": relay answered 530)");
  }
}

// ------------------------------------------------------------ the cycle

TEST_F(SyncDb, CyclePushesInBatchesAndMovesTheWatermarkOnlyWhenAllWereTaken) {
  FakeHub hub;
  // With no company key in play, no key change can clear the watermark, which this test follows
  // from cycle to cycle.
  hub.pair_reply.erase("company_key");
  hubclient::pair(hub.link_key(), "Main");
  // This cycle publishes what the store already holds and sends seven days of figures, so that the
  // cycles below push just the rows seeded after it.
  auto first = link::run_cycle("manual");
  ASSERT_EQ(first["ran"], true) << first.dump();
  EXPECT_EQ(first["trigger"], "manual");
  EXPECT_EQ(hub.calls("/api/link/rollups").size(), 1u);
  EXPECT_EQ(hub.calls("/api/link/rollups")[0].body["days"].size(), 7u);
  hub.clear();

  seed_customers(10);
  seed_items(1200);
  const auto mark = state("pub_xid");
  // Without the wait, rows stamped by a transaction at or above the publishing bound would be left
  // for a later cycle, and the counts below would be off.
  settle();
  // The fake counts pushes from its own start, and clear() empties the recorded calls but not that
  // count.
  hub.fail_push(2);
  const auto failed = link::run_cycle();
  EXPECT_EQ(failed["ran"], false);
  EXPECT_EQ(failed["error"], "Hub refused (500): push failed");
  // One refused push fails the cycle, and the watermark stays where it was even when an earlier
  // push was taken. The next cycle therefore sends all 1210 documents (10 customers and 1200
  // items) again.
  EXPECT_EQ(state("pub_xid"), mark);
  EXPECT_EQ(state("last_error"), "Hub refused (500): push failed");
  hub.clear();

  const auto ok = link::run_cycle();
  ASSERT_EQ(ok["ran"], true) << ok.dump();
  EXPECT_EQ(ok["pushed"], 1210);
  EXPECT_EQ(ok["rollups"], false);  // the figures didn't change
  // Sizes in the order of arrival. The ten customers share the first push with items: batches are
  // filled across kinds, so 1210 documents need three pushes and not one more for the customers.
  std::vector<std::size_t> sizes;
  for (const auto& c : hub.calls("/api/link/push")) {
    EXPECT_EQ(c.body["contract"], std::string(contract::CONTRACT));
    sizes.push_back(c.body["docs"].size());
  }
  // Pushes are full but for the last.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{link::PUSH_DOCS, link::PUSH_DOCS, 1210 - 2 * link::PUSH_DOCS}));
  EXPECT_NE(state("pub_xid"), mark);
  EXPECT_EQ(state("last_error"), std::nullopt);
  // What is stored as last_result is the very object the cycle returned, member for member.
  EXPECT_EQ(Json::parse(*state("last_result")), ok);

  // Nothing changed: no push, yet the watermark still moves.
  hub.clear();
  const auto idle = link::run_cycle();
  EXPECT_EQ(idle["pushed"], 0);
  EXPECT_TRUE(hub.calls("/api/link/push").empty());
}

TEST_F(SyncDb, PullFillsTheCacheAndANewCompanyKeyResendsEverything) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  const std::string other = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";
  const std::string gid = "5e0f1c9a-1111-4a4a-8a8a-0123456789ab";
  // Two pages: since 0 gives an item with more to come, and the next call gives the deletion of a
  // customer that bears the same global id. The item survives it, because a cached record is told
  // by its type together with its id.
  hub.answer = [&](const std::string& path, const Json& body) -> Json {
    if (path != "/api/link/changes") return Json{{"ok", true}};
    if (body["since"] == 0)
      return Json{{"docs", Json::array({Json{{"type", "item"}, {"id", gid}, {"owner", other}, {"version", "9"},
                                             {"deleted", false}, {"data", {{"description", "Watch"}, {"status", "available"}}},
                                             {"hub_seq", 4}}})},
                  {"stores", Json::array({Json{{"store_id", other}, {"code", "N1"}, {"name", "North"}}})},
                  {"next", 4}, {"more", true}, {"company_key", "company-secret-2"},
                  {"hub_urls", Json::array({hub.url(), "https://relay.example.com"})}};
    return Json{{"docs", Json::array({Json{{"type", "customer"}, {"id", gid}, {"deleted", true}}})},
                {"next", 5}, {"more", false}};
  };
  seed_customers(1);
  settle();
  const auto r = link::run_cycle();
  ASSERT_EQ(r["ran"], true) << r.dump();
  // Counts the documents received, so the deletion that found nothing to delete is included.
  EXPECT_EQ(r["pulled"], 2);
  EXPECT_EQ(state("hub_cursor"), "5");
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents WHERE data->>'description' = 'Watch'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.stores WHERE code = 'N1' AND last_seen IS NULL"), 1);
  // The list in the page replaces the one stored at pairing, so a relay can be added without
  // linking again.
  EXPECT_EQ(hubclient::config().hub_urls, (std::vector<std::string>{hub.url(), "https://relay.example.com"}));
  // The key is kept encrypted, and its change reset the watermark.
  EXPECT_EQ(setting(std::string(bans::KEY_SETTING)).rfind("enc:", 0), 0u);
  EXPECT_EQ(bans::_key(), "company-secret-2");
  // Fingerprints made with the old key no longer match the other stores', so the watermark is
  // cleared. Without a lower bound the next cycle is a full snapshot, made with the new key.
  EXPECT_EQ(state("pub_xid"), std::nullopt);

  hub.clear();
  hub.answer = [](const std::string&, const Json& body) {
    // One answer serves every path: a pull gets its own cursor back and ends, and a push, which
    // has no since, gets 0.
    return Json{{"docs", Json::array()}, {"next", body.value("since", 0)}, {"more", false}};
  };
  ASSERT_EQ(link::run_cycle()["ran"], true);
  const auto pushes = hub.calls("/api/link/push");
  ASSERT_FALSE(pushes.empty());
  // The seeded customer has neither a birth date nor an id number, so the check is whether the
  // members are there and not what they hold. An unchanged customer being sent at all shows that
  // everything went out again.
  bool fingerprinted = false;
  for (const auto& d : pushes[0].body["docs"])
    if (d["type"] == "customer") fingerprinted = d["data"].contains("name_dob_hash") || d["data"].contains("id_last4");
  EXPECT_TRUE(fingerprinted);
  EXPECT_EQ(hub.calls("/api/link/changes").at(0).body, (Json{{"since", 5}, {"limit", link::BATCH}}));
}

TEST_F(SyncDb, APushStaysWithinItsByteBudget) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  ASSERT_EQ(link::run_cycle()["ran"], true);
  hub.clear();
  // Every text of these items is full of characters that travel as \u
  // escapes: a thousand of them are well over what one push may carry.
  {
    db::Session s;
    s.exec("INSERT INTO items (description, category, condition, status, asking_price, brand, model, serial_number, "
           "shelf_location) SELECT repeat(chr(1), 500), 'jewelry', 'good', 'available', 10, repeat(chr(2), 120), "
           "repeat(chr(3), 120), repeat(chr(4), 255), repeat(chr(5), 120) FROM generate_series(1, 1000)");
    s.commit();
  }
  settle();
  const auto r = link::run_cycle();
  ASSERT_EQ(r["ran"], true) << r.dump();
  EXPECT_EQ(r["pushed"], 1000);
  const auto pushes = hub.calls("/api/link/push");
  std::size_t docs = 0;
  for (const auto& c : pushes) {
    // Measured on the opened body, before sealing, with 64 bytes allowed above the budget.
    EXPECT_LE(c.bytes, link::PUSH_BYTES + 64);
    docs += c.body["docs"].size();
  }
  // The split comes from the bytes, and the total below shows that no item was lost or sent twice
  // where one push ends and the next begins.
  EXPECT_EQ(pushes.size(), 2u);
  EXPECT_EQ(docs, 1000u);
  EXPECT_EQ(pushes[0].body["docs"][0]["data"]["description"], std::string(500, '\x01'));
}

TEST_F(SyncDb, TheFirstLinkSendsEveryRecordOnce) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  hub.answer = [](const std::string& path, const Json& body) -> Json {
    if (path != "/api/link/changes") return Json{{"ok", true}};
    // The key the pairing brought, as every pull repeats it.
    return Json{{"docs", Json::array()}, {"next", body.value("since", 0)}, {"more", false},
                {"company_key", "company-secret"}};
  };
  seed_customers(3);
  settle();
  const auto first = link::run_cycle();
  ASSERT_EQ(first["ran"], true) << first.dump();
  EXPECT_GE(first["pushed"].get<int>(), 3);  // the customers and the rest of the store
  EXPECT_TRUE(state("pub_xid").has_value());
  const auto second = link::run_cycle();
  ASSERT_EQ(second["ran"], true) << second.dump();
  EXPECT_EQ(second["pushed"], 0);
  // One push over both cycles. A pull that repeats the key already held is no change of key, so it
  // must not clear the watermark and have everything sent again.
  EXPECT_EQ(hub.calls("/api/link/push").size(), 1u);
}

TEST_F(SyncDb, APulledPageActsDocumentByDocumentInOrder) {
  const std::string other = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";
  const std::string a = "5e0f1c9a-aaaa-4a4a-8a8a-0123456789ab", b = "5e0f1c9a-bbbb-4a4a-8a8a-0123456789ab";
  const std::string upper_a = "5E0F1C9A-AAAA-4A4A-8A8A-0123456789AB";
  auto doc = [&](const std::string& gid, int seq, const std::string& note) {
    return Json{{"type", "item"}, {"id", gid}, {"owner", other}, {"version", "1"}, {"deleted", false},
                {"data", {{"note", note}}}, {"hub_seq", seq}};
  };
  // Without a sequence the member is left out altogether, which is another case than a sequence of
  // 0: such a deletion is applied whatever the cached row holds.
  auto gone = [](const std::string& gid, std::optional<int> seq) {
    Json d{{"type", "item"}, {"id", gid}, {"deleted", true}};
    if (seq) d["hub_seq"] = *seq;
    return d;
  };
  auto cached = [&] {
    db::Session s;
    std::vector<std::string> out;
    for (const auto& r : s.exec("SELECT global_id::text AS g, hub_seq, data->>'note' AS n FROM "
                                "sync_remote.documents ORDER BY global_id"))
      out.push_back(r["g"].text().substr(9, 4) + ":" + r["hub_seq"].text() + ":" + r["n"].text());
    return out;
  };
  struct Case {
    const char* what;
    Json page;
    std::vector<std::string> expect;
  };
  // Each page acts on what the cases before it left.
  const std::vector<Case> cases = {
      {"new records", Json::array({doc(a, 5, "a5"), doc(b, 6, "b6")}), {"aaaa:5:a5", "bbbb:6:b6"}},
      {"one record named twice, in another spelling the second time",
       Json::array({doc(a, 8, "a8"), doc(upper_a, 9, "a9")}), {"aaaa:9:a9", "bbbb:6:b6"}},
      {"an older copy, then a deletion without a sequence",
       Json::array({doc(b, 3, "b3"), gone(b, std::nullopt)}), {"aaaa:9:a9"}},
      {"a deletion, then the record again", Json::array({gone(a, 10), doc(a, 4, "a4")}), {"aaaa:4:a4"}},
      {"an older deletion and one of a record never cached", Json::array({gone(a, 2), gone(b, 99)}), {"aaaa:4:a4"}},
  };
  for (const auto& c : cases) {
    db::Session s;
    link::apply_page(s, c.page);
    // Committed for each case: cached() reads through another session, and the next case builds on
    // the rows left here.
    s.commit();
    EXPECT_EQ(cached(), c.expect) << c.what;
  }

  // A page that fails part-way leaves nothing once its session rolls back.
  {
    db::Session s;
    // The first document is good and the second lacks its hub_seq, so the failure comes after work
    // was done. The session ends without a commit, and b at 20 must not be there afterwards.
    Json bad = Json::array({doc(b, 20, "b20"), Json{{"type", "item"}, {"id", a}, {"owner", other}, {"data", Json::object()}}});
    EXPECT_THROW(link::apply_page(s, bad), std::runtime_error);
  }
  EXPECT_EQ(cached(), (std::vector<std::string>{"aaaa:4:a4"}));
}

// A pulled page's data goes into the cache as the Hub wrote it (numbers
// keep their digits), whatever it holds; a repeated member counts once, the
// last; a reply nested too deep or not JSON at all is not read, and the
// cache keeps what it had.
TEST_F(SyncDb, APulledPageIsCachedAsTheHubWroteIt) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  const std::string other = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";
  const std::string a = "5e0f1c9a-aaaa-4a4a-8a8a-0123456789ab", b = "5e0f1c9a-bbbb-4a4a-8a8a-0123456789ab",
                    c = "5e0f1c9a-cccc-4a4a-8a8a-0123456789ab";
  // Values a parse and reprint could alter: 2.50 with its final zero, an integer of thirty digits
  // that no 64-bit number or double holds exactly, escapes and a surrogate pair.
  const std::string data_a =
      R"({"note": "tab\t \"q\" \\ \u00e9 \ud83d\ude00 \u001f", "n": [1, 2.50, {"x": null, "y": []}], )"
      R"("big": 123456789012345678901234567890, "e": -1.5e-3, "t": true, "o": {}})";
  std::string reply;
  hub.answer_text = [&](const std::string& path, const Json& body) -> std::optional<std::string> {
    if (path != "/api/link/changes") return std::nullopt;
    // A later pull gets an empty page with its own cursor, so each cycle ends after the page under
    // test.
    if (body["since"] != 0) return R"({"docs": [], "next": )" + body["since"].dump() + R"(, "more": false})";
    return reply;
  };
  // The object is left open on purpose. The first bad reply adds a member of 200 nested arrays and
  // closes it, the second never closes it, and the good one drops the leading brace to join it to
  // an earlier docs list.
  const std::string docs =
      R"({"docs": [{"type": "item", "id": ")" + a + R"(", "owner": ")" + other +
      R"(", "version": "1", "deleted": false, "data": )" + data_a +
      R"(, "hub_seq": 3}, {"type": "item", "id": ")" + b +
      R"(", "deleted": true, "data": {"kept": [1, {"2": 3}]}, "hub_seq": 4}, {"type": "item", "id": ")" + c +
      R"(", "owner": ")" + other + R"(", "version": null, "data": "just text", "hub_seq": 5, "data": {"last": ["wins"]}}])";

  // Not read: nothing cached, the cursor stays.
  for (const std::string& bad :
       {docs + R"(, "next": 5, "more": false, "stores": [)" + std::string(200, '[') + std::string(200, ']') + "]}",
        docs + R"(, "next": 5, "more": false)"}) {
    reply = bad;
    const auto r = link::run_cycle();
    EXPECT_EQ(r["ran"], false);
    EXPECT_EQ(r["error"], "The Hub's reply could not be read.");
    EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents"), 0);
    // The cursor is still unset, so a reply that can't be read is asked for again by the next
    // cycle.
    EXPECT_EQ(state("hub_cursor"), std::nullopt);
  }

  // A first "docs" that the second replaces.
  reply = R"({"docs": [{"type": "item", "id": ")" + c + R"(", "deleted": false, "data": {"first": 1}}, 7], )" +
          R"("next": 5, )" + docs.substr(1) + R"(, "more": false})";
  const auto r = link::run_cycle();
  ASSERT_EQ(r["ran"], true) << r.dump();
  // Three documents are counted from the second list; the two elements of the first, one of them
  // the bare number 7, don't count.
  EXPECT_EQ(r["pulled"], 3);
  EXPECT_EQ(state("hub_cursor"), "5");
  db::Session s;
  auto same = [&](const std::string& gid, const std::string& json) {
    // jsonb equality goes by value and takes 2.50 and 2.5 as equal, so the digits are checked
    // apart, as text, further down.
    return s.exec("SELECT data = $2::jsonb AS same FROM sync_remote.documents WHERE global_id = $1", gid, json)[0]
        ["same"].boolean();
  };
  EXPECT_TRUE(same(a, data_a));
  const db::Result rows = s.exec("SELECT data->'n'->>1 AS n, data->>'big' AS big, data->>'note' AS note, version "
                                 "FROM sync_remote.documents WHERE global_id = $1",
                                 a);
  const auto row = rows[0];
  EXPECT_EQ(row["n"].text(), "2.50");
  EXPECT_EQ(row["big"].text(), "123456789012345678901234567890");
  EXPECT_EQ(row["note"].text(), "tab\t \"q\" \\ \u00e9 \U0001F600 \x1f");
  EXPECT_EQ(row["version"].text(), "1");
  // Deleted wins over the data that came with it: the record isn't cached.
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents WHERE global_id = '" + b + "'"), 0);
  // This document names its data twice, and the second, {"last": ["wins"]}, is the one cached.
  EXPECT_TRUE(same(c, R"({"last": ["wins"]})"));
  EXPECT_TRUE(s.exec("SELECT version FROM sync_remote.documents WHERE global_id = $1", c)[0]["version"].is_null());
}

TEST_F(SyncDb, TheCacheNeverGoesBackToAnOlderHubSequence) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  const std::string other = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";
  const std::string eve = "5e0f1c9a-1111-4a4a-8a8a-0123456789ab", ann = "5e0f1c9a-2222-4a4a-8a8a-0123456789ab";
  // Hides the fixture's customer() inside this test: it makes a document of the Hub's and not a
  // row of this store.
  auto customer = [&](const std::string& gid, bool banned, int seq) {
    return Json{{"type", "customer"}, {"id", gid}, {"owner", other}, {"version", "1"}, {"deleted", false},
                {"data", {{"is_banned", banned}}}, {"hub_seq", seq}};
  };
  auto gone = [](const std::string& gid, int seq) {
    return Json{{"type", "customer"}, {"id", gid}, {"deleted", true}, {"hub_seq", seq}};
  };
  hub.answer = [&](const std::string& path, const Json& body) -> Json {
    if (path != "/api/link/changes") return Json{{"ok", true}};
    if (body["since"] == 0)
      return Json{{"docs", Json::array({customer(eve, true, 9), customer(ann, false, 8)})}, {"next", 9}, {"more", false}};
    // A page from behind what the store holds changes nothing.
    return Json{{"docs", Json::array({customer(eve, false, 4), gone(ann, 3)})}, {"next", 2}, {"more", true}};
  };
  ASSERT_EQ(link::run_cycle()["ran"], true);
  const auto second = link::run_cycle();
  ASSERT_EQ(second["ran"], true) << second.dump();
  // Both rows keep their sequences 8 and 9. The later page offered Eve without a ban at 4 and a
  // deletion of Ann at 3, both older than what is cached, so the ban stands as well.
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents WHERE hub_seq IN (8, 9)"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents WHERE (data->>'is_banned')::boolean"), 1);
  // The page's next of 2 is behind the cursor and doesn't move it back from 9.
  EXPECT_EQ(state("hub_cursor"), "9");
  EXPECT_EQ(hub.calls("/api/link/changes").size(), 2u);  // "more" without progress ends the pull
}

TEST_F(SyncDb, CycleIsRefusedWhenBusyOrNotLinked) {
  EXPECT_EQ(link::run_cycle(), (Json{{"ran", false}, {"reason", "not linked"}}));
  // A cycle refused for want of a link isn't an attempt and leaves no trace in the state.
  EXPECT_EQ(state("last_attempt_at"), std::nullopt);
}

// ------------------------------------------------------------ status

TEST_F(SyncDb, StatusHealthFollowsTheLastSuccessAndTheKeyFile) {
  auto s = link::status();
  EXPECT_EQ(s.linked, false);
  EXPECT_EQ(s.health, "off");
  EXPECT_EQ(s.via, std::nullopt);
  EXPECT_TRUE(s.other_stores.empty());

  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  EXPECT_EQ(link::status().health, "pending");
  auto ago = [](int seconds) {
    // Cut to nineteen characters, a date and time to the second without fraction or zone.
    return to_iso(utc_now() - std::chrono::seconds(seconds)).substr(0, 19);
  };
  // Health turns from ok to behind between 895 and 905 seconds, and to error between 14395 and
  // 14410. The few seconds on either side keep the time the test itself takes from tipping a case
  // over.
  const std::vector<std::pair<int, std::string>> cases = {{60, "ok"}, {895, "ok"}, {905, "behind"},
                                                          {14395, "behind"}, {14410, "error"}};
  for (const auto& [lag, health] : cases) {
    set_state("last_ok_at", ago(lag));
    s = link::status();
    EXPECT_EQ(s.health, health) << lag;
    // At least the lag set, since time passes before status() reads the clock; a missing lag gives
    // -1 and fails.
    EXPECT_GE(s.lag_seconds.value_or(-1), lag);
  }
  // A success a minute ago would be ok by itself, but a recorded error outranks it.
  set_state("last_ok_at", ago(60));
  set_state("last_error", "Hub unreachable");
  EXPECT_EQ(link::status().health, "error");
  set_state("last_error", std::nullopt);
  EXPECT_EQ(link::status().via, "local network");

  // Just the key file goes, while the settings still name the Hub. The store therefore counts as
  // linked, but it can't sign and has to be linked again.
  fs::remove(hubclient::key_path());
  s = link::status();
  EXPECT_EQ(s.linked, true);
  EXPECT_EQ(s.needs_relink, true);
  EXPECT_EQ(s.health, "error");
  EXPECT_EQ(s.last_error.value_or("").rfind("This PC doesn't hold this store's link keys", 0), 0u);
}

TEST(SyncInterval, ReadsWholeNumbersOfAtLeastFiveSeconds) {
  // Whole numbers below 5, negative ones too, are raised to 5; text that isn't a whole number, an
  // empty value and an unset one give 60. Blanks around the number, leading zeros and a plus sign
  // are accepted, and 99999999999 is held at the largest int.
  const std::vector<std::pair<const char*, int>> cases = {{"2", 5}, {"0", 5}, {"-10", 5}, {"abc", 60},
                                                          {"30.5", 60}, {"", 60}, {" 90 ", 90}, {nullptr, 60},
                                                          {"0000000090", 90}, {"+0090", 90},
                                                          {"99999999999", 2147483647}};
  for (const auto& [text, want] : cases) {
    ScopedEnv env("SYNC_INTERVAL_SECONDS", text);
    EXPECT_EQ(link::_interval(), want) << (text ? text : "(unset)");
  }
}

// ------------------------------------------------------------ routes

class SyncRoutes : public SyncDb {
 protected:
  // Starts without a token, so each test signs in with the role it needs before the first call.
  TestClient api_;
};

TEST_F(SyncRoutes, GuardsRefuseTheWrongRole) {
  struct Case {
    db::EmployeeRole role;
    std::string method, path;
    int status;
    std::string detail;
  };
  // The 403 rows are about the role. The 422 and 404 rows show that an associate gets past the
  // guard and is stopped by the query itself. An empty detail means that the text isn't checked.
  const std::vector<Case> cases = {
      {db::EmployeeRole::manager, "POST", "/api/sync/pair", 403, "Admin access required"},
      {db::EmployeeRole::manager, "POST", "/api/sync/unpair", 403, "Admin access required"},
      {db::EmployeeRole::associate, "POST", "/api/sync/now", 403, "Manager or admin access required"},
      {db::EmployeeRole::associate, "GET", "/api/sync/status", 200, ""},
      {db::EmployeeRole::associate, "GET", "/api/sync/remote/items?limit=abc", 422, ""},
      {db::EmployeeRole::associate, "GET", "/api/sync/bans/check", 422, ""},
      {db::EmployeeRole::associate, "GET", "/api/sync/bans/check?customer_id=999999", 404, "Customer not found"},
      {db::EmployeeRole::associate, "GET", "/api/sync/remote/customers?banned_only=maybe", 422, ""},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that no token of an earlier role is carried over.
    TestClient client;
    corvance::testing::sign_in(client, c.role);
    const auto r = client.send(c.method, c.path, c.method == "POST" ? std::optional<Json>(Json{{"link_key", "x"}})
                                                                    : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.path;
    }
  }
  // A client without a token gets 401, not the 403 of a role that is too low.
  EXPECT_EQ(TestClient().get("/api/sync/status").status, 401);
}

// A failure's message, whose text the Hub chooses, is stored in last_error
// cut by characters (to 500; a refusal's reason to 160 before that), and
// always replaces the one before it: also when the database refuses the
// text, and after a success.
TEST_F(SyncRoutes, AFailuresMessageIsCutByCharactersAndReplacesTheOneBefore) {
  FakeHub hub;
  hub.pair_reply.erase("company_key");
  hubclient::pair(hub.link_key(), "Main");
  // Repeats until a cycle of this thread's own has run, so no other pass is still writing state. A
  // cycle that ran has no reason; the lookup then gives null, which ends the loop.
  while (link::run_cycle()["reason"] == "a sync is already running")
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  corvance::testing::sign_in(api_, db::EmployeeRole::manager);
  // Repeats a whole text n times, so rep(grin, 160) is 160 characters but 640 bytes, and a cut
  // that counted bytes would show.
  const auto rep = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
  const auto chars = [](const std::string& s) { return unicode::decode_utf8(s).size(); };
  struct Case {
    std::string what;
    int status;
    std::string refusal;  // the Hub's detail; empty: a page the database refuses instead
    std::string bad_store_id;
    std::string expect;  // empty: the message's first 500 characters
  };
  // The limit of 160 counts characters: 160 four-byte ones pass whole, 161 accented letters lose
  // one and gain "...", and 159 letters with a euro sign make exactly 160. In the last two rows
  // the store id isn't a valid one, and the database's complaint, which repeats it, runs past 500.
  const Case cases[] = {
      {"160 four-byte characters, whole", 409, rep(grin, 160), "", "Hub refused (409): " + rep(grin, 160)},
      {"161 two-byte characters, 160 kept", 409, rep(e_acute, 161), "",
       "Hub refused (409): " + rep(e_acute, 160) + "..."},
      {"159 letters and a three-byte character", 403, rep("E", 159) + euro, "",
       "Hub refused (403): " + rep("E", 159) + euro},
      // The database's message quotes the store id the Hub sent.
      {"a message past 500 characters", 0, "", rep(grin, 600), ""},
      {"one just past 500 characters, split in a two-byte character", 0, "", rep("E", 200) + rep(e_acute, 300), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A known text to begin with: if storing the new message failed silently, this one would still
    // be on the card.
    set_state("last_error", "an earlier failure");
    // Lifts the refusal left by the case before. The fake checks it ahead of its answer, so it
    // would hide the bad store id.
    hub.refuse(0);
    hub.answer = [&](const std::string& path, const Json& body) {
      if (path != "/api/link/changes") return Json{{"ok", true}};
      return Json{{"docs", Json::array()}, {"next", body["since"]}, {"more", false},
                  {"stores", Json::array({Json{{"store_id", c.bad_store_id}, {"code", "X"}, {"name", "X"}}})}};
    };
    if (c.status) hub.refuse(c.status, Json{{"detail", c.refusal}}.dump());
    const auto now = api_.post("/api/sync/now");
    ASSERT_EQ(now.status, 200) << now.body;
    const std::string error = now.json()["result"]["error"].get<std::string>();
    const auto card = api_.get("/api/sync/status").json();
    ASSERT_TRUE(card["last_error"].is_string()) << card.dump();
    const std::string stored = card["last_error"].get<std::string>();
    if (!c.expect.empty()) {
      EXPECT_EQ(error, c.expect);
      EXPECT_EQ(stored, c.expect);
    } else {
      // The reply to the caller carries the whole message, and the card its first 500 characters.
      // That the stored text is the beginning of the full one shows that no character was split at
      // the cut.
      ASSERT_GT(chars(error), 500u) << error;
      EXPECT_EQ(chars(stored), 500u);
      EXPECT_EQ(error.rfind(stored, 0), 0u) << stored;
    }
  }

  // A message the database refuses still replaces the one before.
  hub.answer = [](const std::string& path, const Json& body) {
    // Also replaces the loop's last answer, which refers to a case that no longer exists.
    if (path == "/api/link/changes") return Json{{"docs", Json::array()}, {"next", body["since"]}, {"more", false}};
    return Json{{"ok", true}};
  };
  {
    db::Session s;
    // Makes the database refuse just a last_error containing "refuse me", so the substitute text
    // for the same key can still be stored.
    s.exec("CREATE FUNCTION refuse_last_error_text() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.key = 'last_error' AND NEW.value LIKE '%refuse me%' THEN RAISE EXCEPTION 'refused'; END IF; "
           "RETURN NEW; END $$");
    s.exec("CREATE TRIGGER refuse_text BEFORE INSERT OR UPDATE ON sync_remote.state FOR EACH ROW "
           "EXECUTE FUNCTION refuse_last_error_text()");
    s.commit();
  }
  // The trigger is committed to a database that later tests use. A destructor removes it even when
  // an ASSERT ends the test early.
  struct DropTrigger {
    ~DropTrigger() {
      db::Session s;
      s.exec("DROP TRIGGER IF EXISTS refuse_text ON sync_remote.state");
      s.exec("DROP FUNCTION IF EXISTS refuse_last_error_text()");
      s.commit();
    }
  } drop;
  set_state("last_error", "an earlier failure");
  hub.refuse(409, R"({"detail": "refuse me"})");
  // The caller still gets the true message; the substitute text appears on the card alone.
  EXPECT_EQ(api_.post("/api/sync/now").json()["result"]["error"], "Hub refused (409): refuse me");
  EXPECT_EQ(api_.get("/api/sync/status").json()["last_error"],
            "The last sync failed, and its message could not be stored; the server's log has it.");
  hub.refuse(0);
  EXPECT_EQ(api_.post("/api/sync/now").json()["result"]["ran"], true);
  // A cycle that succeeds clears the message back to null.
  EXPECT_TRUE(api_.get("/api/sync/status").json()["last_error"].is_null());
}

// A document whose data is null (only a direct edit of the Hub's database
// makes one) is passed over: the rest of its page is cached, the cursor
// moves past it, and the next cycle asks from there.
TEST_F(SyncDb, APulledRecordWithNullDataIsSkipped) {
  FakeHub hub;
  hub.pair_reply.erase("company_key");
  hubclient::pair(hub.link_key(), "Main");
  while (link::run_cycle()["reason"] == "a sync is already running")
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string other = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";
  const std::string a = "5e0f1c9a-aaaa-4a4a-8a8a-0123456789ab", b = "5e0f1c9a-bbbb-4a4a-8a8a-0123456789ab";
  hub.answer = [&](const std::string& path, const Json& body) {
    if (path != "/api/link/changes") return Json{{"ok", true}};
    if (body["since"] != 0) return Json{{"docs", Json::array()}, {"next", body["since"]}, {"more", false}};
    auto doc = [&](const std::string& gid, Json data, int seq) {
      return Json{{"type", "item"}, {"id", gid}, {"owner", other}, {"deleted", false}, {"data", data}, {"hub_seq", seq}};
    };
    return Json{{"docs", Json::array({doc(a, nullptr, 7), doc(b, Json{{"note", "kept"}}, 8)})},
                {"next", 8}, {"more", false}};
  };
  // The cycles above have already pulled, so the cache and the cursor are put back for the pull
  // below to ask from since 0.
  empty_cache();
  hub.clear();
  const auto first = link::run_cycle();
  ASSERT_EQ(first["ran"], true) << first.dump();
  // The skipped record is counted as received, though one row alone is cached. Were the cursor
  // held back for it, each later pull would meet the same record again.
  EXPECT_EQ(first["pulled"], 2);
  EXPECT_EQ(state("hub_cursor"), "8");
  {
    db::Session s;
    const auto rows = s.exec("SELECT global_id::text AS g, data->>'note' AS n FROM sync_remote.documents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["g"].text(), b);
    EXPECT_EQ(rows[0]["n"].text(), "kept");
  }
  hub.clear();
  ASSERT_EQ(link::run_cycle()["ran"], true);
  ASSERT_EQ(hub.calls("/api/link/changes").size(), 1u);
  EXPECT_EQ(hub.calls("/api/link/changes")[0].body["since"], 8);
}

TEST_F(SyncRoutes, LinkingUnlinkingAndTheLookUps) {
  FakeHub hub;
  corvance::testing::sign_in(api_, db::EmployeeRole::admin);
  // The prefix is right but nothing follows it, so the answer is that the key is damaged, not that
  // it isn't a link key.
  EXPECT_EQ(api_.post("/api/sync/pair", Json{{"link_key", "QX1-"}}).detail(),
            "That link key is damaged. Copy it again from the Hub.");
  EXPECT_EQ(api_.post("/api/sync/pair", Json{{"link_key", "k"}, {"extra", 1}}).status, 422);
  // The payload decodes to well-formed arrays nested 20000 deep. It must end in the ordinary
  // message with a 400 and not in a failure of the parser.
  const auto deep =
      api_.post("/api/sync/pair", Json{{"link_key", "QX1-" + signing::b64(std::string(20000, '[') +
                                                                         std::string(20000, ']'))}});
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.detail(), "That link key is damaged. Copy it again from the Hub.");
  // Attempts that fail leave no audit entry, so the one counted after the real link belongs to it
  // alone.
  EXPECT_TRUE(audits("sync.pair").empty());

  // Named through the base class because SyncDb's own setting(), which reads one value, hides it.
  ShopDbTest::setting("shop_name", "Corner Pawn");
  const auto linked = api_.post("/api/sync/pair", Json{{"link_key", hub.link_key()}, {"store_name", "  "}});
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.json()["linked"], true);
  // A store name of blanks counts as none given, and the shop's name goes to the Hub in its place.
  EXPECT_EQ(hub.pair_requests.at(0)["store_name"], "Corner Pawn");
  ASSERT_EQ(audits("sync.pair").size(), 1u);
  EXPECT_EQ(audits("sync.pair")[0].detail, "Linked to Hub 'Acme Hub' as store S2");
  // The first pass runs on a thread of its own; let it end before the cache
  // is seeded.
  while (link::run_cycle()["reason"] == "a sync is already running")
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto again = api_.post("/api/sync/pair", Json{{"link_key", hub.link_key()}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.detail(), "This store is already linked to a Hub. Unlink it first.");

  // The cache, as a pull leaves it.
  {
    db::Session s;
    s.exec("INSERT INTO sync_remote.stores (store_id, code, name) VALUES ('0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10', 'N1', 'North')");
    // One item for each rule of the look-up: 'Gold ring' is for sale, 'Sold ring' is seen only
    // with status=all, and 'Orphan ring' belongs to a store missing from the list and is never
    // shown.
    s.exec("INSERT INTO sync_remote.documents (doc_type, global_id, owner_store, data, hub_seq) VALUES "
           "('item', gen_random_uuid(), '0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10', "
           "'{\"description\":\"Gold ring\",\"status\":\"available\",\"cost_basis\":\"80.00\",\"local_id\":42}', 1), "
           "('item', gen_random_uuid(), '0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10', '{\"description\":\"Sold ring\",\"status\":\"sold\"}', 2), "
           "('item', gen_random_uuid(), gen_random_uuid(), '{\"description\":\"Orphan ring\",\"status\":\"available\"}', 3), "
           "('customer', gen_random_uuid(), '0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10', "
           "'{\"first_name\":\"Eve\",\"last_name\":\"Stone\",\"is_banned\":true,\"id_hash\":\"abc\",\"id_last4\":\"1234\"}', 4)");
    s.commit();
  }
  TestClient clerk;
  corvance::testing::sign_in(clerk, db::EmployeeRole::associate);
  // The blanks around the search word are ignored, and without a status the look-up gives the
  // items that are available, hence one of the three rings.
  auto items = clerk.get("/api/sync/remote/items?q=%20ring%20").json();
  ASSERT_EQ(items["items"].size(), 1u);
  EXPECT_EQ(items["show_cost"], false);
  EXPECT_FALSE(items["items"][0].contains("cost_basis"));
  EXPECT_EQ(items["items"][0]["store_code"], "N1");
  // Found by its local_id, as 42 is nowhere in the description.
  EXPECT_EQ(clerk.get("/api/sync/remote/items?q=42").json()["items"].size(), 1u);
  EXPECT_EQ(clerk.get("/api/sync/remote/items?status=all").json()["items"].size(), 2u);
  // The same row read as an admin has the cost that the associate's answer leaves out.
  EXPECT_EQ(api_.get("/api/sync/remote/items").json()["items"][0]["cost_basis"], "80.00");
  const auto customers = clerk.get("/api/sync/remote/customers?banned_only=true").json()["customers"];
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0]["id_last4"], "1234");
  // A member the other store didn't publish reads as null, while the fingerprint it did publish is
  // kept out of the answer.
  EXPECT_TRUE(customers[0]["city"].is_null());
  EXPECT_FALSE(customers[0].contains("id_hash"));

  const auto unlinked = api_.post("/api/sync/unpair");
  ASSERT_EQ(unlinked.status, 200);
  EXPECT_EQ(unlinked.json()["health"], "off");
  EXPECT_EQ(audits("sync.unpair").at(0).detail, "Unlinked from Hub " + hub.url());
  // Unlinking also takes the other stores' records out of the look-ups.
  EXPECT_TRUE(clerk.get("/api/sync/remote/items").json()["items"].empty());
}

// Every answer of the sync routes matches its description, unlinked and
// linked, with the cache holding another store's records; a record's data
// can't pass itself off as another store's.
TEST_F(SyncRoutes, AnswersMatchTheirDescription) {
  FakeHub hub;
  corvance::testing::sign_in(api_, db::EmployeeRole::admin);
  // Gathers the answers as the test goes along; they are compared with the description by
  // expect_all_match at the end.
  corvance::testing::AnswerCheck check(api_);
  check.add("GET", "/api/sync/status", api_.get("/api/sync/status"));
  check.add("POST", "/api/sync/now", api_.post("/api/sync/now"));
  check.add("POST", "/api/sync/pair",
            api_.post("/api/sync/pair", Json{{"link_key", hub.link_key()}}));
  while (link::run_cycle()["reason"] == "a sync is already running")
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    db::Session s;
    s.exec(
        "INSERT INTO sync_remote.stores (store_id, code, name, last_seen, pos_version) VALUES "
        "('0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10', 'N1', 'North', now(), '1.2')");
    // The item's data brings a store_code, a store_name and an id of its own. The checks below
    // show that the row's real values take their place: N1, North and an id other than "x".
    s.exec(
        "INSERT INTO sync_remote.documents (doc_type, global_id, owner_store, data, hub_seq) "
        "VALUES "
        "('item', gen_random_uuid(), '0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10', "
        "'{\"description\":\"Gold ring\",\"status\":\"available\",\"cost_basis\":\"80.00\","
        "\"store_code\":\"S9\",\"store_name\":\"Elsewhere\",\"id\":\"x\"}', 1), "
        "('customer', gen_random_uuid(), '0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10', "
        "'{\"first_name\":\"Eve\",\"last_name\":\"Stone\",\"is_banned\":true,\"id_last4\":\"1234\"}"
        "', 2)");
    s.commit();
  }
  check.add("GET", "/api/sync/status", api_.get("/api/sync/status"));
  check.add("POST", "/api/sync/now", api_.post("/api/sync/now"));
  TestClient clerk;
  corvance::testing::sign_in(clerk, db::EmployeeRole::associate);
  // Both roles are asked because their rows differ: an admin's holds the cost and an associate's
  // doesn't, and each shape has to match the description.
  for (TestClient* who : {&api_, &clerk}) {
    auto items = who->get("/api/sync/remote/items");
    ASSERT_EQ(items.json()["items"].size(), 1u);
    const Json row = items.json()["items"][0];
    EXPECT_EQ(row["store_code"], "N1");
    EXPECT_EQ(row["store_name"], "North");
    EXPECT_NE(row["id"], "x");
    check.add("GET", "/api/sync/remote/items", items);
  }
  check.add("GET", "/api/sync/remote/customers", clerk.get("/api/sync/remote/customers"));
  const db::Customer local = customer(db::Customer{.first_name = "Eve", .last_name = "Stone"});
  check.add("GET", "/api/sync/bans/check",
            clerk.get("/api/sync/bans/check?customer_id=" + std::to_string(local.id)));
  check.add("POST", "/api/sync/unpair", api_.post("/api/sync/unpair"));
  check.expect_all_match();
}


// Another store's records as one pull hands them over: the first page
// brings them all, with the company key as every page does.
const std::string kOtherStore = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";

// Owns its records, so the function may outlive the caller's list. Eleven records go out on the
// first page with sequences 1 to 11 and a next of 11; later pulls get an empty page with their own
// cursor back, which ends them.
std::function<Json(const std::string&, const Json&)> hub_handing_over(std::vector<std::pair<std::string, Json>> records) {
  return [records = std::move(records)](const std::string& path, const Json& body) -> Json {
    if (path != "/api/link/changes") return Json{{"ok", true}};
    Json docs = Json::array();
    if (body["since"] == 0)
      for (std::size_t i = 0; i < records.size(); ++i)
        docs.push_back(Json{{"type", records[i].first}, {"id", uuid4()}, {"owner", kOtherStore}, {"version", "1"},
                            {"deleted", false}, {"data", records[i].second}, {"hub_seq", i + 1}});
    const long long next = body["since"] == 0 ? static_cast<long long>(records.size()) : body["since"].get<long long>();
    return Json{{"docs", docs},
                {"stores", Json::array({Json{{"store_id", kOtherStore}, {"code", "N1"}, {"name", "North"}}})},
                {"next", next}, {"more", false}, {"company_key", "company-secret"}};
  };
}

// What another store publishes is untrusted: a member of the wrong type
// (the values the Hub's console is tested with) matches no filter of the
// look-ups, sorts with the missing ones and never turns a page into an
// error; the ban check never reads anything but JSON true as a ban.
TEST_F(SyncRoutes, LookUpsReadMembersOfTheWrongTypeAsNotMatching) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  // The fingerprint of the local customer made near the end, under the key both sides share. The
  // records below carry it, so what keeps them from blocking is their ban flag alone.
  const std::string hash = *bans::hashes(std::string("company-secret"), {.id_state = "TX", .id_number = "D1234567"}).id_hash;
  std::vector<std::pair<std::string, Json>> records = {
      {"item", {{"description", "Gold ring"}, {"status", "available"}, {"local_id", 42},
                {"acquired_at", "2025-01-02T10:00:00"}, {"asking_price", "10.00"}, {"quantity", 3}}},
      {"item", {{"description", Json::array({"ring"})}, {"brand", {{"x", "ring"}}}, {"status", "available"},
                {"local_id", "42"}, {"acquired_at", 20990101}, {"asking_price", "abc"}, {"quantity", "lots"}}},
      {"item", {{"description", "Old ring"}, {"status", Json::array({"available"})},
                {"acquired_at", Json::array({"2030-01-01"})}, {"asking_price", "9E+999999"}}},
      {"item", {{"description", "Silver ring"}, {"status", true}, {"acquired_at", "2024-01-01T00:00:00"},
                {"asking_price", 1e300}}},
      {"customer", {{"first_name", "Eve"}, {"last_name", "Stone"}, {"is_banned", true}, {"phone", "555-0100"}}},
      {"customer", {{"first_name", "Bob"}, {"last_name", Json::array({"Stone"})}, {"is_banned", false}, {"phone", 5550100}}},
  };
  // Five flags that look like a ban but aren't JSON true, the text "true" among them. Each goes on
  // a customer named after it, so a failure names the flag.
  for (const Json& flag : {Json("maybe"), Json("yes"), Json{{"x", 1}}, Json::array({true}), Json("true")})
    records.push_back({"customer", {{"first_name", "Ann " + flag.dump()}, {"last_name", "Stone"}, {"is_banned", flag},
                                    {"is_vip", "no"}, {"id_hash", hash}}});
  hub.answer = hub_handing_over(records);
  const Json cycle = link::run_cycle();
  ASSERT_EQ(cycle["ran"], true) << cycle.dump();
  ASSERT_EQ(cycle["pulled"], records.size()) << cycle.dump();
  ASSERT_EQ(count("SELECT count(*) FROM sync_remote.documents"), static_cast<long long>(records.size()));

  TestClient clerk;
  corvance::testing::sign_in(clerk, db::EmployeeRole::associate);
  // Collects the descriptions as JSON and not as text, since one of them is an array. Every query
  // must answer 200, whatever the data holds.
  auto descriptions = [&](const std::string& query) {
    const auto r = clerk.get("/api/sync/remote/items" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    const Json body = r.json();
    std::vector<Json> out;
    for (const auto& row : body["items"]) out.push_back(row["description"]);
    return out;
  };
  // Newest acquisition first; an acquisition time that isn't text sorts last.
  EXPECT_EQ(descriptions(""), (std::vector<Json>{"Gold ring", Json::array({"ring"})}));
  // The item whose description is an array doesn't match "ring", nor does the word inside its
  // brand. 'Gold ring' (2025) and 'Silver ring' (2024) are sorted by date, and 'Old ring', whose
  // date is an array, comes last.
  EXPECT_EQ(descriptions("?status=all&q=ring"), (std::vector<Json>{"Gold ring", "Silver ring", "Old ring"}));
  // The number 42 matches and the text "42" in the second item doesn't.
  EXPECT_EQ(descriptions("?status=all&q=42"), (std::vector<Json>{"Gold ring"}));
  // 'Silver ring' has the boolean true as its status, which must not match the word "true".
  EXPECT_EQ(descriptions("?status=true"), std::vector<Json>{});
  EXPECT_EQ(descriptions("?status=available").size(), 2u);
  // Published members pass through as they came.
  EXPECT_EQ(clerk.get("/api/sync/remote/items").json()["items"][1]["quantity"], "lots");

  auto first_names = [&](const std::string& query) {
    const auto r = clerk.get("/api/sync/remote/customers" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    const Json body = r.json();
    std::vector<std::string> out;
    for (const auto& row : body["customers"]) out.push_back(row["first_name"].get<std::string>());
    return out;
  };
  EXPECT_EQ(first_names("?banned_only=true"), (std::vector<std::string>{"Eve"}));
  // Bob's phone is a number, so the search through phone texts passes it by.
  EXPECT_EQ(first_names("?q=555"), (std::vector<std::string>{"Eve"}));
  // Eve and the five named Ann. Bob's last name is an array holding the word and isn't searched.
  EXPECT_EQ(first_names("?q=stone").size(), 6u);
  const auto all = clerk.get("/api/sync/remote/customers").json()["customers"];
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[6]["first_name"], "Bob");  // no last name to sort by
  EXPECT_TRUE(all[6]["last_name"].is_null());
  EXPECT_TRUE(all[6]["phone"].is_null());
  for (const auto& row : all)
    if (row["first_name"].get<std::string>().rfind("Ann ", 0) == 0) {
      // Flags that aren't booleans come out as null, so a screen can't take them for a yes or a
      // no.
      EXPECT_TRUE(row["is_banned"].is_null()) << row.dump();
      EXPECT_TRUE(row["is_vip"].is_null()) << row.dump();
    }

  // Has the very id number and state behind the fingerprint on the five flagged records, so a
  // looser reading of their flags would block this customer.
  const db::Customer local = customer(db::Customer{.first_name = "Ann", .last_name = "Stone", .id_number = "D1234567", .id_state = "TX"});
  const auto ban = clerk.get("/api/sync/bans/check?customer_id=" + std::to_string(local.id));
  ASSERT_EQ(ban.status, 200) << ban.body;
  EXPECT_EQ(ban.json()["blocked"], false);
  EXPECT_TRUE(ban.json()["matches"].empty());
  const auto status = clerk.get("/api/sync/status");
  ASSERT_EQ(status.status, 200);
  // The same two items that status=available finds; the one whose status is an array isn't
  // counted.
  EXPECT_EQ(status.json()["other_stores"][0]["items_for_sale"], 2);
}

// The company key is kept sealed with the at-rest key, so a database read
// under another one holds a key it can't open. The counter then checks
// this store's bans alone and says so, the status card names the cause and
// the cure, nothing is published without fingerprints, and the next sync
// takes the key from the Hub again and goes on by itself.
TEST_F(SyncRoutes, ACompanyKeyThisComputerCantOpenComesAgainWithTheNextSync) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  const std::string hash = *bans::hashes(std::string("company-secret"), {.id_state = "TX", .id_number = "D1234567"}).id_hash;
  hub.answer = hub_handing_over(
      {{"customer", {{"first_name", "Eve"}, {"last_name", "Stone"}, {"is_banned", true}, {"id_hash", hash}}}});
  // The same id number as Eve's record at the other store, so the check blocks through the
  // fingerprint as long as the company key can be opened.
  const db::Customer local = customer(db::Customer{.first_name = "Eve", .last_name = "Stone", .id_number = "D1234567", .id_state = "TX"});
  const std::string check_path = "/api/sync/bans/check?customer_id=" + std::to_string(local.id);
  corvance::testing::sign_in(api_, db::EmployeeRole::admin);
  ScopedEnv env_file("ENV_FILE", (dir_ / "shop.env").c_str());

  // Two ways for the at-rest key to change under a company key already stored; both must end in
  // the same warning and the same recovery.
  struct Case {
    const char* how;
    std::function<void()> lose_the_key;
  };
  const std::vector<Case> cases = {
      {"restored onto an install with its own at-rest key",
       [] {
         ::setenv("DOC_ENCRYPTION_KEY", "a fresh install's own key", 1);
         doc_crypto::reset();
       }},
      {"another recovery key entered",
       [&] {
         const auto r = api_.post("/api/recovery/key", Json{{"key", "not the key that sealed it"}});
         ASSERT_EQ(r.status, 200) << r.body;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Each round begins with the fixture's passphrase again, whatever the round before left in the
    // environment.
    ScopedEnv at_rest("DOC_ENCRYPTION_KEY", "sync test passphrase");
    doc_crypto::reset();
    // Sealed anew for this round: the sync at the end of the round before stored the key under
    // that round's passphrase. The check two lines down proves that the ban is found before the
    // key is lost.
    bans::store_key("company-secret");
    ASSERT_EQ(link::run_cycle()["ran"], true);
    ASSERT_EQ(api_.get(check_path).json()["blocked"], true);

    c.lose_the_key();
    // The check still answers 200: not blocked by this store's own bans, but marked as incomplete,
    // so the counter doesn't take it for a full all-clear.
    auto pic = api_.get(check_path);
    ASSERT_EQ(pic.status, 200) << pic.body;
    EXPECT_EQ(pic.json()["blocked"], false);
    EXPECT_EQ(pic.json()["other_stores_unavailable"], true);
    EXPECT_EQ(pic.json()["warning"], std::string(bans::UNREADABLE_KEY_WARNING));
    auto card = api_.get("/api/sync/status").json();
    EXPECT_EQ(card["health"], "error");
    EXPECT_EQ(card["last_error"], std::string(bans::UNREADABLE_KEY_STATUS));

    hub.clear();
    const auto now = api_.post("/api/sync/now").json();
    EXPECT_EQ(now["result"]["ran"], true) << now.dump();
    // The cycle runs but pushes nothing, because documents made without the key would go out with
    // no fingerprints. Its pull brings the key back, so the card is ok by the end of that same
    // cycle.
    EXPECT_TRUE(hub.calls("/api/link/push").empty());
    EXPECT_EQ(now["status"]["health"], "ok");
    EXPECT_TRUE(now["status"]["last_error"].is_null());
    pic = api_.get(check_path);
    EXPECT_EQ(pic.json()["blocked"], true);
    EXPECT_EQ(pic.json()["other_stores_unavailable"], false);
    EXPECT_EQ(pic.json()["matches"][0]["match"], "id");

    // Everything goes out again, fingerprinted under the key as it came
    // (once the customer lies below the publishing bound: other test
    // processes share the cluster and can hold it back).
    settle();
    hub.clear();
    ASSERT_EQ(link::run_cycle()["ran"], true);
    // Picks this customer by the last four of D1234567 and compares its id_hash with the one
    // computed from the Hub's key. Pushing some customer isn't enough; the fingerprint has to be
    // the right one.
    bool fingerprinted = false;
    for (const auto& push : hub.calls("/api/link/push"))
      for (const auto& d : push.body["docs"])
        if (d["type"] == "customer" && d["data"]["id_last4"] == "4567") fingerprinted = d["data"]["id_hash"] == hash;
    EXPECT_TRUE(fingerprinted);
  }
}

// A first pull into an empty cache knows what it wrote without asking the
// cache: a record met again, after a deletion the sequence guard refused,
// is updated, never inserted twice.
TEST_F(SyncDb, AFirstPullMeetsItsOwnRecordsAgain) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  const std::string other = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";
  const std::string x = "5e0f1c9a-aaaa-4a4a-8a8a-0123456789ab", y = "5e0f1c9a-bbbb-4a4a-8a8a-0123456789ab";
  auto item = [&](const std::string& gid, int seq, const std::string& note) {
    return Json{{"type", "item"}, {"id", gid}, {"owner", other}, {"version", std::to_string(seq)},
                {"deleted", false}, {"data", {{"note", note}}}, {"hub_seq", seq}};
  };
  // Three pages: x at 5 and y at 6, then a deletion of x at 4, too old for the 5 just written, and
  // x at 7, then y at 8. That makes 2 + 2 + 1 = 5 documents received and two rows, which end at 7
  // and 8.
  hub.answer = [&](const std::string& path, const Json& body) -> Json {
    if (path != "/api/link/changes") return Json{{"ok", true}};
    const int since = body["since"].get<int>();
    if (since == 0) return Json{{"docs", Json::array({item(x, 5, "first"), item(y, 6, "y")})}, {"next", 6}, {"more", true}};
    if (since == 6)
      return Json{{"docs", Json::array({Json{{"type", "item"}, {"id", x}, {"deleted", true}, {"hub_seq", 4}},
                                        item(x, 7, "second")})},
                  {"next", 7}, {"more", true}};
    return Json{{"docs", Json::array({item(y, 8, "y again")})}, {"next", 8}, {"more", false}};
  };
  // Clears the cursor too, so that the pull counts as a first one and starts from since 0.
  empty_cache();
  const auto r = link::run_cycle();
  ASSERT_EQ(r["ran"], true) << r.dump();
  EXPECT_EQ(r["pulled"], 5);
  EXPECT_EQ(state("hub_cursor"), "8");
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents WHERE doc_type = 'item'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents WHERE global_id = '" + x +
                  "' AND data->>'note' = 'second' AND hub_seq = 7"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents WHERE global_id = '" + y +
                  "' AND data->>'note' = 'y again' AND hub_seq = 8"),
            1);
}

// The calls of a cycle go over one connection, whichever thread makes them.
TEST_F(SyncDb, ACycleCallsTheHubOverOneConnection) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  // Gives the cycle something to push, so that all three kinds of call are made.
  seed_customers(2);
  settle();
  hub.clear();
  const auto r = link::run_cycle();
  ASSERT_EQ(r["ran"], true) << r.dump();
  // The fake notes the store's own port for each call. A second connection would come from another
  // port, so a set of one means a single connection; an empty set would fail as well.
  std::set<int> ports;
  for (const char* path : {"/api/link/push", "/api/link/rollups", "/api/link/changes"})
    for (const auto& c : hub.calls(path)) ports.insert(c.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

// The next page is asked for while the last one goes into the cache: a page
// that fails to read or to apply leaves the cursor with the last page that
// went in whole, and nothing of a failed page or of one read ahead of it.
TEST_F(SyncDb, APullThatFailsPartWayKeepsEveryPageBeforeIt) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  const std::string other = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";
  auto item = [&](int n, std::optional<int> seq) {
    // Thirty-six characters of id and the closing null. The number fills the second group, so n =
    // 3 gives 5e0f1c9a-0003-4a4a-8a8a-0123456789ab.
    char gid[37];
    std::snprintf(gid, sizeof gid, "5e0f1c9a-%04d-4a4a-8a8a-0123456789ab", n);
    Json d{{"type", "item"}, {"id", gid}, {"owner", other}, {"version", "1"}, {"deleted", false},
           {"data", {{"n", n}}}};
    if (seq) d["hub_seq"] = *seq;
    return d;
  };
  // Pages of two at 0, 2, 4; `broken` says which page fails and how.
  std::string broken;
  // Pages start at since 0, 2 and 4 with items 1 to 6, and from 6 on the page is empty. Only the
  // one at since 2 can be broken, so there is a good page before it and another that may be read
  // ahead of it.
  hub.answer_text = [&](const std::string& path, const Json& body) -> std::optional<std::string> {
    if (path != "/api/link/changes") return std::nullopt;
    const int since = body["since"].get<int>();
    if (since == 2 && broken == "unreadable") return std::string("{\"docs\": [");
    if (since >= 6) return Json{{"docs", Json::array()}, {"next", since}, {"more", false}}.dump();
    Json docs = Json::array({item(since + 1, since + 1), item(since + 2, since + 2)});
    // The second document is the one spoiled, so the first has been handled by then and has to be
    // undone with its page.
    if (since == 2 && broken == "unappliable") docs[1].erase("hub_seq");
    return Json{{"docs", docs}, {"next", since + 2}, {"more", true}}.dump();
  };
  const struct {
    std::string broken, error;
  } cases[] = {{"unreadable", "The Hub's reply could not be read."},
               {"unappliable", "runtime_error: the Hub's reply lacks hub_seq"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken);
    empty_cache();
    broken = c.broken;
    const auto failed = link::run_cycle();
    EXPECT_EQ(failed["ran"], false);
    EXPECT_EQ(failed["error"], c.error);
    // The first page is in, with cursor and rows agreeing at 2. Neither item 3, the good half of
    // the failed page, nor a page read ahead has left anything.
    EXPECT_EQ(state("hub_cursor"), "2");
    EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents"), 2);

    broken.clear();
    hub.clear();
    const auto ok = link::run_cycle();
    ASSERT_EQ(ok["ran"], true) << ok.dump();
    EXPECT_EQ(ok["pulled"], 4);
    EXPECT_EQ(state("hub_cursor"), "6");
    EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents"), 6);
    std::vector<int> asked;
    for (const auto& call : hub.calls("/api/link/changes")) asked.push_back(call.body["since"].get<int>());
    // The retry starts at the failed page and not at 0. The page at 4 says there is more, hence
    // the last call at 6, which finds nothing.
    EXPECT_EQ(asked, (std::vector<int>{2, 4, 6}));
  }
}

// A page that fails while the next one is being asked for ends its
// transaction at once: the pull waits for the Hub's answer with nothing
// held, as every other wait for the Hub does.
TEST_F(SyncDb, AFailedPageEndsItsTransactionBeforeTheCallAfterItIsWaitedFor) {
  FakeHub hub;
  hubclient::pair(hub.link_key(), "Main");
  const std::string other = "0b7d6a52-5a0b-4c43-9b1f-2a6c8c1e5f10";
  // Whether the store still had a transaction open once the call for the
  // page after the failed one arrived; asked from the fake's own thread.
  std::optional<bool> still_open;
  // Counts the other client connections to this database that are inside a transaction; the asking
  // connection leaves itself out by its process id.
  auto open_transactions = [] {
    return count(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND backend_type = 'client backend' AND xact_start IS NOT NULL");
  };
  hub.answer_text = [&](const std::string& path, const Json& body) -> std::optional<std::string> {
    if (path != "/api/link/changes") return std::nullopt;
    if (body["since"] == 0) {
      // The stores list is written before the documents fail: the page's
      // transaction is open when it does.
      Json d{{"type", "item"}, {"id", "5e0f1c9a-0001-4a4a-8a8a-0123456789ab"}, {"owner", other},
             {"version", "1"}, {"deleted", false}, {"data", Json::object()}};
      return Json{{"docs", Json::array({d})},
                  {"next", 1},
                  {"more", true},
                  {"stores", Json::array({Json{{"store_id", other}, {"code", "N1"}, {"name", "North"}}})}}
          .dump();
    }
    // Seen open (or already ended), then waited on to end; without the
    // roll-back the pull waits here with it open.
    bool seen = false;
    // Three seconds to see the transaction end. One never seen open within the first second is
    // taken to have ended already, so a roll-back quicker than the first look isn't reported as
    // still open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const auto seen_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // True until shown otherwise: the loop that runs out of time leaves it so, and the test fails
    // below.
    still_open = true;
    while (std::chrono::steady_clock::now() < until) {
      const bool open = open_transactions() > 0;
      seen = seen || open;
      if (!open && (seen || std::chrono::steady_clock::now() > seen_by)) {
        still_open = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Json{{"docs", Json::array()}, {"next", body["since"]}, {"more", false}}.dump();
  };
  const auto r = link::run_cycle();
  EXPECT_EQ(r["ran"], false);
  EXPECT_EQ(r["error"], "runtime_error: the Hub's reply lacks hub_seq");
  // Unset when the second call never came. Without this check the test would have nothing to say
  // about the wait.
  ASSERT_TRUE(still_open.has_value()) << "the next page was asked for";
  EXPECT_FALSE(*still_open);
  // The stores row was written by the page that failed, so its absence shows that the whole page
  // was rolled back and not just its documents.
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.stores"), 0);
}

}  // namespace
}  // namespace corvance::sync
