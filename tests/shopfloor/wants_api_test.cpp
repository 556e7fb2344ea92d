// The want list and review requests through the HTTP application, with a
// fake Twilio on 127.0.0.1 standing in for the SMS provider.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/repository/settings_repo.h"
#include "shopfloor/fixtures.h"
#include "support/answer_check.h"
#include "support/golden_answers.h"
#include "support/sms_fakes.h"

namespace corvance {
namespace {

using namespace shopfloor_test;
using db::ItemCategory;

using testing::FakeTextbee;
using testing::FakeTwilio;

// Follows a want from its creation through listing and status changes to the text that tells the
// customer, and covers review requests, which use the same SMS path. The application runs with its
// provider address pointed at the fake, so a test can read what was sent or choose the reply.
// Provider choice and credentials come from environment variables and stored settings, which
// outlive a single test, so SetUp puts them back to a known state. Audit entries and the notified
// time are checked beside the answers, because they differ between a sent, a failed and a skipped
// text.
class WantsApi : public shopfloor_test::ShopfloorDb {
 protected:
  void SetUp() override {
    ShopfloorDb::SetUp();
    // Stops after a skip in the base class, before settings and sign-in are written to the
    // database.
    if (IsSkipped()) return;
    ::setenv("TWILIO_API_BASE", twilio_.base().c_str(), 1);
    ::setenv("TWILIO_ACCOUNT_SID", "AC123", 1);
    ::setenv("TWILIO_AUTH_TOKEN", "secret-token", 1);
    ::setenv("TWILIO_FROM_NUMBER", "+15550000000", 1);
    ::unsetenv("SMS_PROVIDER");
    ::unsetenv("SHOP_NAME");
    // Setting a value to nullopt clears it. With no provider stored or in the environment Twilio
    // is used, and with no shop name the messages fall back to general wording.
    settings_repo::set_setting("sms_provider", std::nullopt);
    settings_repo::set_setting("shop_name", std::nullopt);
    settings_repo::set_setting("review_request_url", std::nullopt);
    // An associate is enough: nothing in these tests needs a manager.
    clerk_ = make_signed_in(EmployeeRole::associate, "Cat", "Clerk");
    client_.with_token(clerk_.token);
  }
  // GoogleTest builds a new fixture for each test, so every test has its own fake with no texts
  // yet, already running when SetUp asks for its address.
  FakeTwilio twilio_;
  testing::SignedIn clerk_;
  TestClient client_;

  // A customer who said yes to texts for the phone on file.
  db::Customer texter(const std::string& first, const std::string& phone = "(555) 123-4567") {
    // The consent number is spelled differently from the phone on file, yet texts to this customer
    // go out, so the two are compared as numbers and not as strings.
    return customer({.first_name = first,
                     .last_name = "Texter",
                     .phone = phone,
                     .sms_consent_at = utc_now(),
                     .sms_consent_phone = "+1 555 123 4567"});
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result; after a failed status
  // the body is still parsed.
  Json create(const Json& body) {
    auto r = client_.post("/api/shopfloor/wants", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  std::string want_path(long long id, const std::string& tail = "") {
    return "/api/shopfloor/wants/" + std::to_string(id) + tail;
  }
  // Reads the column directly, with null as an empty optional. The entry has to exist, because the
  // first row is taken without a check.
  std::optional<Timestamp> notified_at(long long id) {
    db::Session s;
    return s.exec("SELECT last_notified_at FROM want_list_entries WHERE id = $1", id)[0][0]
        .opt_timestamp();
  }
};

TEST_F(WantsApi, ListingShowsMatchesAndWhetherTheCustomerCanBeTexted) {
  auto yes = texter("Yolanda");
  auto no = customer(
      {.first_name = "Otto", .last_name = "Out", .phone = "5551234567", .sms_opt_out = true});
  db::Session s;
  auto walkin =
      db::insert(s, db::Customer{.first_name = "Walk-in", .last_name = "Cash", .is_system = true});
  // Without the commit, the application's own sessions could not see the walk-in.
  s.commit();
  db::Item chain{.description = "14k gold chain", .category = ItemCategory::jewelry};
  chain.asking_price = Decimal("249.50");
  long long chain_id = item(chain).id;

  auto a = create({{"customer_id", yes.id}, {"description", "Gold chain"}});
  auto b = create({{"customer_id", no.id}, {"description", "a new TV"}});
  auto c = create({{"customer_id", walkin.id}, {"description", "anything"}});
  // Takes the third want out of the default list, which shows open entries only.
  ASSERT_EQ(client_.patch(want_path(c["id"]), Json{{"status", "cancelled"}}).status, 200);

  auto open = client_.get("/api/shopfloor/wants").json();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0]["id"], b["id"]);  // newest first
  // "a new TV" leaves no keywords, so its matches are an empty array and not the whole stock.
  EXPECT_EQ(open[0]["matches"], Json::array());
  EXPECT_EQ(open[0]["customer_name"], "Otto Out");
  EXPECT_EQ(open[0]["sms_opt_out"], true);
  // sms_blocked carries the reason a text cannot go, or null when it can, as for the other
  // customer below.
  EXPECT_EQ(open[0]["sms_blocked"], "Customer opted out of SMS");
  EXPECT_EQ(open[1]["customer_phone"], "(555) 123-4567");
  EXPECT_EQ(open[1]["sms_blocked"], nullptr);
  // The price goes out as a JSON number, so 249.50 reads 249.5.
  EXPECT_EQ(open[1]["matches"], (Json::array({{{"id", chain_id},
                                               {"description", "14k gold chain"},
                                               {"asking_price", 249.5},
                                               {"status", "available"}}})));

  // An empty status lifts the default filter, which brings the cancelled want back: three entries,
  // not two.
  auto all = client_.get("/api/shopfloor/wants?status=").json();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["customer_name"], nullptr);  // the walk-in is not in the customer list
  EXPECT_EQ(all[0]["customer_phone"], nullptr);
  EXPECT_EQ(all[0]["sms_opt_out"], false);
  EXPECT_EQ(all[0]["sms_blocked"], "Customer not found");
  EXPECT_TRUE(client_.get("/api/shopfloor/wants?status=Open").json().empty());
  auto mine = client_.get("/api/shopfloor/wants?customer_id=" + std::to_string(yes.id)).json();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], a["id"]);
  EXPECT_EQ(client_.get("/api/shopfloor/wants?customer_id=x").status, 422);
  EXPECT_EQ(TestClient().get("/api/shopfloor/wants").status, 401);
}

TEST_F(WantsApi, CreateChecksCategoryAndDescription) {
  auto cy = customer({.first_name = "Cy", .last_name = "Buyer"});
  // Puts a fitting item in stock, so that an empty match list in the create answer has meaning.
  item({.description = "gold chain", .category = ItemCategory::jewelry});

  auto wrong_case = client_.post(
      "/api/shopfloor/wants",
      Json{{"customer_id", cy.id}, {"description", "gold chain"}, {"category", "Jewelry"}});
  // Category names are compared with their case, and the message repeats the value as sent.
  EXPECT_EQ(wrong_case.status, 400);
  EXPECT_EQ(wrong_case.detail(), "Unknown category: Jewelry");
  auto blank =
      client_.post("/api/shopfloor/wants", Json{{"customer_id", cy.id}, {"description", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.detail(), "Describe what the customer is looking for.");
  EXPECT_TRUE(audits("want_list.create").empty());
  // A missing customer_id fails on the body's shape with 422; one that is present but unknown, as
  // below, gives 404.
  EXPECT_EQ(client_.post("/api/shopfloor/wants", Json{{"description", "x"}}).status, 422);
  auto nobody = client_.post("/api/shopfloor/wants",
                             Json{{"customer_id", 999999}, {"description", "gold chain"}});
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.detail(), "Customer not found");

  auto made = create({{"customer_id", cy.id},
                      {"description", "  gold chain "},
                      {"category", "jewelry"},
                      {"max_price", 150},
                      {"notes", "for her birthday"}});
  EXPECT_EQ(made["description"], "gold chain");
  EXPECT_EQ(made["category"], "jewelry");
  EXPECT_EQ(made["max_price"], 150.0);
  EXPECT_EQ(made["matches"], Json::array());  // even though stock would match
  EXPECT_EQ(made["status"], "open");
  EXPECT_EQ(made["last_notified_at"], nullptr);
  // An empty category counts as none and is stored as null, not refused as unknown.
  EXPECT_EQ(
      create({{"customer_id", cy.id}, {"description", "drill"}, {"category", ""}})["category"],
      nullptr);

  auto events = audits("want_list.create");
  // Two entries for the two successful creates; the refused ones added nothing.
  ASSERT_EQ(events.size(), 2u);
  // The audit text holds the description as typed, spaces included, while the entry itself has it
  // trimmed.
  EXPECT_EQ(events[0].detail, "Want list:   gold chain ");
  // The entry is filed under the customer, not under the want.
  EXPECT_EQ(events[0].entity_type, "customer");
  EXPECT_EQ(events[0].entity_id, cy.id);
}

TEST_F(WantsApi, StatusChanges) {
  auto cy = customer({.first_name = "Cy", .last_name = "Buyer"});
  long long id = create({{"customer_id", cy.id}, {"description", "drill"}})["id"];
  // The same unknown id gives two answers: with a bad status the status is reported, with a good
  // one the missing entry. The status is therefore checked first.
  EXPECT_EQ(client_.patch(want_path(999999), Json{{"status", "done"}}).detail(), "Unknown status.");
  auto missing = client_.patch(want_path(999999), Json{{"status", "open"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Want list entry not found");

  ASSERT_EQ(client_.patch(want_path(id), Json{{"status", "cancelled"}}).status, 200);
  auto back = client_.patch(want_path(id), Json{{"status", "open"}});
  EXPECT_EQ(back.json()["status"], "open");
  EXPECT_EQ(back.json()["matches"], Json::array());
  EXPECT_EQ(audits("want_list.update").back().detail,
            "Want #" + std::to_string(id) + " marked open");
}

TEST_F(WantsApi, NotifyTextsTheCustomerThroughTheProvider) {
  auto yes = texter("Yolanda");
  long long id = create({{"customer_id", yes.id}, {"description", "gold chain"}})["id"];
  // A want already marked fulfilled can still be notified.
  ASSERT_EQ(client_.patch(want_path(id), Json{{"status", "fulfilled"}}).status, 200);

  // An empty body asks for the default message, built from the shop name and the description.
  auto r = client_.post(want_path(id, "/notify"), Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  auto result = r.json();
  EXPECT_EQ(result["status"], "accepted");
  EXPECT_EQ(result["kind"], "want_list");
  EXPECT_EQ(result["provider_sid"], "SM0001");
  EXPECT_NE(result["sent_at"], nullptr);
  // Pins the number of members in the answer, so adding or dropping one fails here.
  EXPECT_EQ(result.size(), 14u);
  auto texts = twilio_.texts();
  ASSERT_EQ(texts.size(), 1u);
  // The number is sent to the provider as it stands on file, without being reformatted.
  EXPECT_EQ(texts[0].to, "(555) 123-4567");
  // With no shop name set, the message opens with "the shop".
  EXPECT_EQ(texts[0].body,
            "the shop: the gold chain you asked about is in. Reply or call us if you'd like us "
            "to hold it.");
  // Only the scheme is checked: the header must start with "Basic ".
  EXPECT_EQ(texts[0].auth.rfind("Basic ", 0), 0u);
  auto first = notified_at(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(audits("want_list.notify").back().detail,
            "Want #" + std::to_string(id) + " notification: accepted");

  settings_repo::set_setting("shop_name", "Gold & Pawn");
  // A blank message counts as none, so the default text goes out, now with the stored shop name.
  // No item exists in this test, so the item_id is accepted without being looked up in a way that
  // blocks the text.
  client_.post(want_path(id, "/notify"), Json{{"message", "   "}, {"item_id", 7}});
  client_.post(want_path(id, "/notify"), Json{{"message", "  Come by today!  "}});
  texts = twilio_.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1].body.rfind("Gold & Pawn: the gold chain you asked about", 0), 0u);
  // A custom message is trimmed and sent alone, without the shop name in front.
  EXPECT_EQ(texts[2].body, "Come by today!");
  // Every accepted text moves the notified time forward.
  EXPECT_GT(*notified_at(id), *first);

  EXPECT_EQ(client_.post(want_path(999999, "/notify"), Json::object()).status, 404);
  EXPECT_EQ(client_.post(want_path(id, "/notify"), Json{{"item_id", "x"}}).status, 422);
  // Still three: neither the unknown want nor the malformed body reached the provider.
  EXPECT_EQ(twilio_.texts().size(), 3u);
}

TEST_F(WantsApi, NotifyThatCannotGoOutChangesNothing) {
  // Has a phone and has not opted out; consent alone is missing.
  auto never_asked = customer({.first_name = "Nat", .last_name = "Never", .phone = "5559876543"});
  long long id = create({{"customer_id", never_asked.id}, {"description", "gold chain"}})["id"];
  auto r = client_.post(want_path(id, "/notify"), Json::object()).json();
  EXPECT_EQ(r["status"], "skipped");
  EXPECT_EQ(r["error"], "No text consent on file \u2014 ask the customer first");
  EXPECT_TRUE(twilio_.texts().empty());
  // A skipped text leaves the notified time empty, though the attempt is audited below with its
  // outcome.
  EXPECT_FALSE(notified_at(id));
  EXPECT_EQ(audits("want_list.notify").back().detail,
            "Want #" + std::to_string(id) + " notification: skipped");

  // The carrier says the number replied STOP: logged as failed, the
  // customer is opted out, and the next text is not even attempted.
  auto yes = texter("Yolanda");
  long long wid = create({{"customer_id", yes.id}, {"description", "gold chain"}})["id"];
  twilio_.answer(400, R"({"code": 21610, "message": "Attempt to send to unsubscribed recipient"})");
  auto failed = client_.post(want_path(wid, "/notify"), Json::object()).json();
  EXPECT_EQ(failed["status"], "failed");
  // The error is put together from the HTTP status, the provider's code in brackets and its
  // message.
  EXPECT_EQ(failed["error"], "HTTP 400: [21610] Attempt to send to unsubscribed recipient");
  EXPECT_FALSE(notified_at(wid));
  // The opt-out is audited as an event of its own, next to the notification entry.
  EXPECT_EQ(audits("customer.sms_opt_out").size(), 1u);
  auto next = client_.post(want_path(wid, "/notify"), Json::object()).json();
  EXPECT_EQ(next["status"], "skipped");
  EXPECT_EQ(next["error"], "Customer opted out of SMS");
  // The one recorded text is the refused attempt; the skipped one after it never reached the fake.
  EXPECT_EQ(twilio_.texts().size(), 1u);

  // Without credentials the provider declines to try.
  ::unsetenv("TWILIO_AUTH_TOKEN");
  // A new customer is needed, as Yolanda is opted out by now and her text would be skipped for
  // that reason.
  auto other = texter("Zed");
  long long zid = create({{"customer_id", other.id}, {"description", "gold chain"}})["id"];
  auto unconfigured = client_.post(want_path(zid, "/notify"), Json::object()).json();
  EXPECT_EQ(unconfigured["status"], "skipped");
  EXPECT_EQ(unconfigured["error"],
            "Twilio not configured (add credentials on the Integrations page).");
}

TEST_F(WantsApi, NotifyGoesThroughTextbeeWhenThatIsTheActiveProvider) {
  FakeTextbee textbee;
  // The provider name is recognised despite its spaces and mixed case. The address below likewise
  // has spaces and extra slashes, and the call must still reach the fake.
  settings_repo::set_setting("sms_provider", "  TextBee ");
  settings_repo::set_setting("textbee_base_url", " " + textbee.base() + "// ");
  ::setenv("TEXTBEE_API_KEY", " tb-key ", 1);
  ::unsetenv("TEXTBEE_DEVICE_ID");
  auto yes = texter("Yolanda");
  long long id = create({{"customer_id", yes.id}, {"description", "gold chain"}})["id"];

  auto sent = client_.post(want_path(id, "/notify"), Json{{"message", "It's in."}}).json();
  EXPECT_EQ(sent["status"], "accepted");
  EXPECT_EQ(sent["provider_sid"], "batch-1");
  // An ASSERT, because the lines below index the first call.
  ASSERT_EQ(textbee.calls().size(), 1u);
  // The key was set with a space on each side and has to arrive trimmed.
  EXPECT_EQ(textbee.calls()[0].key, "tb-key");
  // No device id stored: the member is left out, not sent empty.
  EXPECT_EQ(textbee.calls()[0].body,
            (Json{{"recipients", Json::array({"(555) 123-4567"})}, {"message", "It's in."}}));
  // Only the active provider is called, although Twilio is still fully configured.
  EXPECT_TRUE(twilio_.texts().empty());

  textbee.answer(401, R"({"message": ["bad key", "expired"]})");
  auto failed = client_.post(want_path(id, "/notify"), Json::object()).json();
  EXPECT_EQ(failed["status"], "failed");
  // A message that comes as an array is joined with "; ", and for this 401 a hint about the API
  // key is added.
  EXPECT_EQ(failed["error"], "HTTP 401: bad key; expired (check the textbee API key)");

  ::unsetenv("TEXTBEE_API_KEY");
  // Undone by hand because these values outlive the test. SetUp clears the provider, but not the
  // textbee address or key.
  settings_repo::set_setting("sms_provider", std::nullopt);
  settings_repo::set_setting("textbee_base_url", std::nullopt);
}

TEST_F(WantsApi, ReviewRequests) {
  // This customer can be texted, so the missing review link is the only reason for the skip.
  auto yes = texter("Yolanda");
  auto skipped = client_.post("/api/shopfloor/review-request", Json{{"customer_id", yes.id}});
  ASSERT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.json(), (Json{{"status", "skipped"},
                                  {"reason", "No review link is set (Settings \u2192 Reviews)."}}));
  // A request skipped for want of a link is not logged as a message, yet it is audited.
  EXPECT_EQ(count("SELECT count(*) FROM sms_messages"), 0);
  EXPECT_EQ(audits("sms.review_request").back().detail, "Review request: skipped");

  // The spaces must not reach the customer: the text below ends with the bare link.
  settings_repo::set_setting("review_request_url", "  https://g.page/r/shop  ");
  auto nobody = client_.post("/api/shopfloor/review-request", Json{{"customer_id", 999999}});
  // An unknown customer is reported inside the answer as an error status, unlike the 404 that the
  // want endpoints give.
  EXPECT_EQ(nobody.json(), (Json{{"status", "error"}, {"reason", "Customer not found"}}));

  auto sent = client_.post("/api/shopfloor/review-request", Json{{"customer_id", yes.id}}).json();
  EXPECT_EQ(sent["status"], "accepted");
  EXPECT_EQ(sent["kind"], "review_request");
  ASSERT_EQ(twilio_.texts().size(), 1u);
  // Without a shop name this message says "your pawn shop", where the want message says "the
  // shop".
  EXPECT_EQ(twilio_.texts()[0].body,
            "Thanks for stopping by your pawn shop! If you have a moment, we'd appreciate a "
            "review: https://g.page/r/shop");
  EXPECT_EQ(audits("sms.review_request").back().detail, "Review request: accepted");
}

// Every answer as described: a want with everything set and a bare one, the
// list with a match and with a customer not on file, a text that went out
// and review requests that did not.
TEST_F(WantsApi, AnswersMatchTheirDescribedSchemas) {
  // Collects each answer under its method and path template; nothing is judged until
  // expect_all_match at the end.
  testing::AnswerCheck check(client_);
  auto yes = texter("Yolanda");
  db::Item chain{.description = "14k gold chain", .category = ItemCategory::jewelry};
  chain.asking_price = Decimal("249.50");
  item(chain);
  // A second match without a price, so the list also shows a null asking_price.
  item({.description = "gold chain, no price", .category = ItemCategory::jewelry});
  db::Session s;
  auto walkin = db::insert(s, db::Customer{.first_name = "Walk-in", .last_name = "Cash", .is_system = true});
  s.commit();

  auto full = client_.post("/api/shopfloor/wants", {{"customer_id", yes.id}, {"description", "Gold chain"},
                                                     {"category", "jewelry"}, {"max_price", 300.125},
                                                     {"notes", "any length"}});
  check.add("POST", "/api/shopfloor/wants", full);
  check.add("POST", "/api/shopfloor/wants",
            client_.post("/api/shopfloor/wants", {{"customer_id", walkin.id}, {"description", "anything"}}));
  // 300.125 is exact in binary, so this is a true tie: it rounds away from zero to 300.13, where
  // rounding to even would give 300.12.
  EXPECT_EQ(full.json()["max_price"], 300.13);
  // Read before the status change below, while both wants are open and so in the default list.
  check.add("GET", "/api/shopfloor/wants", client_.get("/api/shopfloor/wants"));
  const std::string id = std::to_string(full.json()["id"].get<long long>());
  check.add("PATCH", "/api/shopfloor/wants/{entry_id}",
            client_.patch("/api/shopfloor/wants/" + id, Json{{"status", "fulfilled"}}));
  check.add("POST", "/api/shopfloor/wants/{entry_id}/notify",
            client_.post("/api/shopfloor/wants/" + id + "/notify", Json::object()));
  // No link is set yet, so this is the skipped form; once the link is stored, the unknown customer
  // gives the error form.
  check.add("POST", "/api/shopfloor/review-request",
            client_.post("/api/shopfloor/review-request", Json{{"customer_id", yes.id}}));
  settings_repo::set_setting("review_request_url", "https://g.page/r/shop");
  check.add("POST", "/api/shopfloor/review-request",
            client_.post("/api/shopfloor/review-request", Json{{"customer_id", 999999}}));
  check.expect_all_match();

  // The list's status is described with the default it takes.
  const Json params = check.description()["paths"]["/api/shopfloor/wants"]["get"]["parameters"];
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0]["name"], "status");
  EXPECT_EQ(params[0]["schema"]["default"], "open");
}

// The want list, written as its entries are read, answers what it did
// built whole, byte for byte (as this build's predecessor answered): each
// entry's matches and its customer's name, phone and whether a text can go.
TEST_F(WantsApi, TheListAnswersWhatItsWholeDocumentDid) {
  // The three customers differ in whether a text can go: one has consented, one has opted out and
  // one has no phone.
  const auto yes = texter("Yes");
  const auto quiet = customer({.first_name = "Quiet", .last_name = "One", .phone = "555-0100", .sms_opt_out = true});
  const auto nophone = customer({.first_name = "No", .last_name = "Phone"});
  const auto watch = item({.description = "Omega Seamaster watch", .category = ItemCategory::jewelry,
                           .asking_price = Decimal("850.00"), .status = db::ItemStatus::available});
  const auto ring = item({.description = "Gold ring", .asking_price = Decimal("120.00"), .status = db::ItemStatus::available});
  // The maximum is sent as a string, which is accepted like a number. At 900 it lies above the
  // watch's 850.00, so the watch fits.
  create({{"customer_id", yes.id}, {"description", "Omega watch"}, {"max_price", "900"}});
  // The quotes in the notes have to come out escaped in the JSON text.
  create({{"customer_id", quiet.id}, {"description", "gold ring"}, {"notes", "size \"7\""}});
  create({{"customer_id", nophone.id}, {"description", "a banjo"}, {"category", "tools"}});
  db::Session w;
  const auto walkin = db::insert(w, db::Customer{.first_name = "Walk-in", .last_name = "Cash", .is_system = true});
  w.commit();
  create({{"customer_id", walkin.id}, {"description", "anything gold"}});
  {
    db::Session s;
    // Replaces the real creation times with fixed ones, one hour apart by id: entry 1 gets 11:00,
    // entry 2 gets 12:00. The order of creation is kept and the text is the same on every run.
    s.exec("UPDATE want_list_entries SET created_at = '2025-03-14 10:00:00'::timestamp + id * interval '1 hour'");
    // Ids are written out here, so this relies on the entries being numbered from 1 in the order
    // created: 3 is the banjo and 1 the Omega watch.
    s.exec("UPDATE want_list_entries SET status = 'fulfilled', fulfilled_at = '2025-03-20 10:00:00' WHERE id = 3");
    // The half second puts a fractional timestamp into the compared text.
    s.exec("UPDATE want_list_entries SET last_notified_at = '2025-03-21 10:00:00.5' WHERE id = 1");
    s.commit();
  }
  // Customer and item ids are filled in from the rows just made, so the stored answers do not
  // depend on how those tables are numbered.
  const auto answers = testing::golden_answers(
      "shopfloor/fixtures/wants.txt",
      {{"YES", std::to_string(yes.id)}, {"QUIET", std::to_string(quiet.id)}, {"NOPHONE", std::to_string(nophone.id)},
       {"WALKIN", std::to_string(walkin.id)}, {"WATCH", std::to_string(watch.id)}, {"RING", std::to_string(ring.id)}});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [target, body] : answers) {
    SCOPED_TRACE(target);
    const auto r = client_.get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as text, so a change in member order, escaping or number format shows up even where
    // the parsed JSON would be equal.
    EXPECT_EQ(r.body, body);
  }
}

}  // namespace
}  // namespace corvance
