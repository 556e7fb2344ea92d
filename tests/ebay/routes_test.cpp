// The /api/ebay listing routes: writer status, drafting, editing, publishing.
#include <latch>
#include <thread>

#include "core/encoding.h"
#include "db/repository/ebay_repo.h"
#include "db/repository/item_photo_repo.h"
#include "integrations/ebay/media.h"
#include "fixtures.h"
#include "support/answer_check.h"
#include "support/test_client.h"

namespace corvance::ebay_test {
namespace {

// Method and path form one key: a test scripts the fake's answer under it and later reads the
// recorded calls back by the same string, so the two must match to the letter.
const std::string kMessages = "POST /anthropic/v1/messages";
const std::string kTrading = "POST /ws/api.dll";

// Each test starts with a signed-in associate, one ring in stock and the fake services of the base
// fixture. The tests drive the HTTP routes through c_, then look at three places: the answer, what
// the fake was sent, and what the database holds.
class Routes : public EbayDb {
 protected:
  testing::TestClient c_;
  testing::SignedIn who_;
  db::Item ring_;

  void SetUp() override {
    EbayDb::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for again
    // here; otherwise sign-in and the insert below would run on a fixture that was not set up.
    if (IsSkipped()) return;
    who_ = testing::sign_in(c_, db::EmployeeRole::associate);
    // These values are pinned further down: very_good becomes "Pre-owned - Very Good" in drafts
    // and USED_VERY_GOOD on eBay, and the cost of 150 appears in Claude's prompt as 150.0.
    ring_ = item({.description = "14k ring", .category = db::ItemCategory::jewelry,
                  .condition = db::ItemCondition::very_good, .cost_basis = Decimal("150")});
  }

  // The multipart boundary is part of the content type, so the body and the type made with it have
  // to be sent together. An empty type or empty content in a FilePart is a case the tests use on
  // purpose.
  testing::TestResponse upload(const std::string& path, const std::vector<ebay_common::FilePart>& files) {
    auto [body, type] = ebay_common::multipart(files);
    return c_.send_raw("POST", path, body, {{"Content-Type", type}});
  }
  // The query is appended as it stands: the caller writes the question mark and any
  // percent-encoding, as in "?source=%20ebay".
  std::string generate_path(const std::string& query = "") const {
    return "/api/ebay/items/" + std::to_string(ring_.id) + "/generate" + query;
  }
  // Claude's reply carries the draft as JSON text inside a text block, hence the dump within the
  // outer object. The answer is a standing one and a later call replaces it, which is how one test
  // can draft twice with different words.
  void claude_says(const Json& draft) {
    fake_.on(kMessages, json({{"content", {{{"type", "text"}, {"text", draft.dump()}}}}}));
  }
};

// Starts with neither writer available, then makes both available. With both ready the default is
// "ebay", and the reason that explained its absence turns null. The model name is reported even
// while nothing is configured.
TEST_F(Routes, StatusReportsWhichWritersCanRun) {
  auto none = c_.get("/api/ebay/status").json();
  EXPECT_EQ(none, Json::parse(R"({"configured":false,"model":"claude-haiku-4-5","sources":{"ebay":false,
      "ebay_reason":"Connect the shop's eBay account on the Integrations page to use eBay's free AI drafts.",
      "claude":false,"default":null,"connected":false}})"));
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  connect();
  setting("ebay_environment", "production");
  auto both = c_.get("/api/ebay/status").json();
  EXPECT_EQ(both["sources"], Json::parse(R"({"ebay":true,"ebay_reason":null,"claude":true,"default":"ebay","connected":true})"));
  // The same route without the sign-in token is refused, so the status is not public.
  EXPECT_EQ(c_.without_token().get("/api/ebay/status").status, 401);
}

// No source is named and eBay is not connected, so the choice falls on Claude. The test follows
// the draft from the upload through the saved photos and the prompt to the audit entry, then
// drafts a second time from what was saved.
TEST_F(Routes, ClaudeDraftsFromUploadsWhichAreSavedAsPhotos) {
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  // The condition is left empty on purpose, so that the answer has to fill it from the item.
  // Claude's suggested_price_usd comes back from the route as suggested_price.
  claude_says({{"title", "14k Gold Ring"}, {"ebay_category", "Jewelry > Rings"}, {"condition", ""},
               {"description", "Solid."}, {"item_specifics", {{{"name", "Metal"}, {"value", "Gold"}}}},
               {"keywords", {"ring"}}, {"suggested_price_usd", 199.99}});
  // Three files, three edge cases: a content type in capitals is stored in lower case, a file of
  // zero bytes is passed over without an error, and a file name that looks like a path is stored
  // unchanged.
  auto r = upload(generate_path(), {{"files", "a.jpg", "IMAGE/JPEG", "aaa"},
                                    {"files", "empty.png", "image/png", ""},
                                    {"files", "../../etc/b.webp", "image/webp", "bbb"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = r.json();
  EXPECT_EQ(d["title"], "14k Gold Ring");
  EXPECT_EQ(d["condition"], "Pre-owned - Very Good");  // from the item's grade
  EXPECT_EQ(d["item_specifics"], Json::parse(R"([{"name":"Metal","value":"Gold"}])"));
  EXPECT_EQ(d["suggested_price"], 199.99);
  EXPECT_EQ(d["ai_model"], "claude-haiku-4-5");

  auto photos = item_photo_repo::list_photos(ring_.id);
  // Two of the three files remain, since the empty one is not saved.
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].content_type, "image/jpeg");
  EXPECT_EQ(photos[1].filename, "../../etc/b.webp");  // kept as data only
  Json sent = fake_.calls(kMessages).at(0).json()["messages"][0]["content"];
  // Two images and one text block. The text comes last, which is why the prompt is looked for at
  // index 2.
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2]["text"].get<std::string>().find("- category: jewelry\n- condition: very_good\n- cost_basis: 150.0"),
            std::string::npos);
  // Read before the second draft below, so exactly one entry is expected here.
  auto audit = audits("ebay.generate");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].detail, "AI-drafted eBay listing (claude-haiku-4-5)");
  EXPECT_EQ(audit[0].entity_id, ring_.id);

  // Without uploads the saved photos serve, oldest first; the same draft is rewritten.
  claude_says({{"title", "Again"}, {"suggested_price_usd", nullptr}});
  // The source is matched without regard to case, and the request has no body at all.
  auto again = c_.post(generate_path("?source=CLAUDE"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["id"], d["id"]);
  // Claude's second reply gives a null price. Null does not overwrite what is stored, so 199.99
  // from the first draft stays while the title changes.
  EXPECT_EQ(again.json()["suggested_price"], 199.99);
  EXPECT_EQ(fake_.calls(kMessages).back().json()["messages"][0]["content"].size(), 3u);
  EXPECT_EQ(c_.get("/api/ebay/items/" + std::to_string(ring_.id) + "/listing").json()["title"], "Again");
  // An id that belongs to no item reads as JSON null here, the same as an item without a draft,
  // whereas generating for that id answers "Item not found".
  EXPECT_EQ(c_.get("/api/ebay/items/999999/listing").json(), nullptr);
}

// Two phone photos of 8 MB: their body goes to disk as it arrives, each is
// saved in its turn and sent to Claude whole, read again from the body.
TEST_F(Routes, TwoUploadedPhotosOfEightMegabytesAreDraftedAndSaved) {
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  claude_says({{"title", "Ring"}});
  std::vector<std::string> shots;
  for (int i = 0; i < 2; ++i) {
    // Below the limit of 10,485,760 bytes for one image, yet together the two make a body of more
    // than 16 MB.
    std::string bytes(8'000'000, '\0');
    // The multiplier differs per photo, so the two can't be mistaken for each other: at j = 32 the
    // first holds 31 and the second 32. The changing values also make a lost or doubled byte
    // visible, because everything after it shifts.
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * (31 + i)) >> 5);
    shots.push_back(std::move(bytes));
  }
  auto r = upload(generate_path("?source=claude"),
                  {{"files", "IMG_1.jpg", "image/jpeg", shots[0]}, {"files", "IMG_2.jpg", "image/jpeg", shots[1]}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto photos = item_photo_repo::list_photos(ring_.id);
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[1].byte_size, 8'000'000);
  Json sent = fake_.calls(kMessages).at(0).json()["messages"][0]["content"];
  ASSERT_EQ(sent.size(), 3u);
  // Compared with == inside EXPECT_TRUE so that a failure prints the index instead of two strings
  // of 10,666,668 characters each.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(sent[i]["source"]["data"] == security::base64_encode(shots[i])) << i;
}

// Saved photos are read in pieces as Claude's request is written: each
// arrives whole whatever its length (pieces and base64 groups of three
// split it anywhere), and only the first six are read and sent.
TEST_F(Routes, SavedPhotosReadInPiecesArriveWhole) {
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  claude_says({{"title", "Ring"}});
  // Two full pieces and one byte more, so reading it takes a third piece that holds a single byte.
  std::string big(2 * item_photo_repo::kPhotoPiece + 1, '\0');
  // Neighbouring bytes differ (0, 221, 187 and so on), so a byte dropped or repeated where two
  // pieces meet changes the encoded text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  // Lengths chosen for their edges: one byte encodes with two padding signs, two bytes with one,
  // and the fourth photo fills a piece exactly. The seventh entry exists to be left out.
  const std::vector<std::string> saved = {big, "a", "bc", std::string(item_photo_repo::kPhotoPiece, 'p'), "d",
                                          "ef", "not sent"};
  // Saved one after another because their order decides which six are sent and at which index each
  // is expected.
  for (const auto& bytes : saved) item_photo_repo::add_photo(ring_.id, bytes, "image/png");
  auto r = c_.post(generate_path("?source=claude"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json sent = fake_.calls(kMessages).at(0).json()["messages"][0]["content"];
  // Six images and the text, although seven photos are saved.
  ASSERT_EQ(sent.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i]["source"]["data"], security::base64_encode(saved[i]));
    EXPECT_EQ(sent[i]["source"]["media_type"], "image/png");
  }
  EXPECT_EQ(sent[6]["type"], "text");
}

// Every listing answer matches its description: none yet (null), a full
// Claude draft, a bare one, an edit and a local publish; and the status.
TEST_F(Routes, AnswersMatchTheirDescription) {
  // Answers are gathered under their route template, with {item_id} in place of the number, and
  // are judged together by expect_all_match at the end. An answer added after that call would not
  // be judged by it.
  testing::AnswerCheck check(c_);
  const std::string listing = "/api/ebay/items/" + std::to_string(ring_.id) + "/listing";
  check.add("GET", "/api/ebay/status", c_.get("/api/ebay/status"));
  check.add("GET", "/api/ebay/items/{item_id}/listing", c_.get(listing));
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  // Asked a second time now that the key is set, so the status is held against its description in
  // both states.
  check.add("GET", "/api/ebay/status", c_.get("/api/ebay/status"));
  claude_says({{"title", "14k Gold Ring"},
               {"ebay_category", "Jewelry > Rings"},
               {"description", "Solid."},
               {"item_specifics", {{{"name", "Metal"}, {"value", "Gold"}}}},
               {"keywords", {"ring"}},
               {"suggested_price_usd", 199.99}});
  auto drafted = upload(generate_path(), {{"files", "a.jpg", "image/jpeg", "aaa"}});
  check.add("POST", "/api/ebay/items/{item_id}/generate", drafted);
  check.add("GET", "/api/ebay/items/{item_id}/listing", c_.get(listing));
  // The id is a JSON number, so dump() gives its bare digits, ready for the path.
  const std::string path = "/api/ebay/listings/" + drafted.json()["id"].dump();
  check.add("PATCH", "/api/ebay/listings/{listing_id}",
            c_.patch(path, {{"suggested_price", 12.5}}));
  // There is no connection to eBay in this test, so this publishes locally and needs no scripted
  // eBay answers.
  check.add("POST", "/api/ebay/listings/{listing_id}/publish", c_.post(path + "/publish"));
  auto bare = item({.description = "Plain watch"});
  // A draft written straight to the repository with nothing but a null title, so that the
  // description is also tested against a listing whose fields are mostly unset.
  ebay_repo::upsert_draft(bare.id, {{"title", nullptr}});
  check.add("GET", "/api/ebay/items/{item_id}/listing",
            c_.get("/api/ebay/items/" + std::to_string(bare.id) + "/listing"));
  check.expect_all_match();
}

// Claude's key is set as well, so either writer could run. The empty list of Claude calls at the
// end is what proves the preference.
TEST_F(Routes, TheEbayWriterIsPreferredWhenItCanRun) {
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  connect();
  setting("ebay_environment", "production");
  item_photo_repo::add_photo(ring_.id, "saved", "image/jpeg");
  fake_.on("POST /media/commerce/media/v1_beta/image/create_image_from_file", json({{"imageUrl", "https://i/1"}}));
  // Both GraphQL requests go to the same path, so only their order tells them apart: the first
  // answer hands out task id T, the second is the finished task with its preview. Swapping these
  // two lines would answer the start with a result.
  fake_.then("POST /graphql", json({{"data", {{"startListingPreviewsCreation", {{"listingPreviewsCreationTask", {{"id", "T"}}}}}}}}));
  fake_.then("POST /graphql",
             json({{"data", {{"listingPreviewsCreationTaskById", {{"listingPreviewsCreationTask",
                 {{"result", {{"listingPreviews", {{{"mappingReferenceId", "M1"}, {"title", "Ring"},
                                                    {"category", {{"categoryId", "164332"}, {"name", "Rings"}}}}}}}}}}}}}}}));
  auto r = c_.post(generate_path());
  ASSERT_EQ(r.status, 200) << r.body;
  // Number first, then the name. Publishing reads the category number back from the front of this
  // field, so the order of the two parts matters.
  EXPECT_EQ(r.json()["ebay_category"], "164332 - Rings");
  EXPECT_EQ(r.json()["ai_model"], "ebay:M1");
  // The preview names no condition, so the item's grade fills it, as it does for a Claude draft.
  EXPECT_EQ(r.json()["condition"], "Pre-owned - Very Good");
  EXPECT_TRUE(fake_.calls(kMessages).empty());
}

// The cases run in order against one ring and build on each other: the photo saved for "claude
// unconfigured" serves the later ones, and the key set for "claude refuses" stays set. Moving or
// removing a case changes what those after it test.
TEST_F(Routes, DraftingRefusalsAndWriterFailuresMapToTheirStatuses) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string query;
    int status;
    std::string detail;
  };
  // The order of checks shows here. Naming eBay while it isn't connected is refused before photos
  // are looked at, but with no source named the missing photo is reported before the missing key.
  // A service error maps to 502, a reply that can't be read as a draft to 503.
  const std::vector<Case> cases = {
      {"bad source", [] {}, "?source=%20ebay", 400, "source must be 'ebay' or 'claude'."},
      {"ebay not connected", [] {}, "?source=ebay", 503,
       "Connect the shop's eBay account on the Integrations page to use eBay's free AI drafts."},
      {"no photos", [] {}, "", 400, "At least one photo is required (upload one, or none are saved to this item yet)."},
      {"claude unconfigured", [this] { item_photo_repo::add_photo(ring_.id, "p", "image/png"); }, "", 503,
       "Anthropic is not configured. Add the shop's API key on the Integrations page (or set ANTHROPIC_API_KEY) to "
       "enable AI features."},
      {"claude refuses", [this] { fake_.on(kMessages, {529, "overloaded"}); }, "?source=claude", 502,
       "AI listing failed: Error code: 529 - overloaded"},
      {"claude babbles", [this] { fake_.on(kMessages, json({{"content", Json::array()}})); }, "", 503, ""},
      {"preview fails", [this] {
         // With the shop connected in production eBay becomes the default writer, although the key
         // is still set. Its failure is reported as it is: a fall back to Claude would have met
         // the empty reply of the case before and answered 503.
         connect();
         setting("ebay_environment", "production");
         fake_.on("POST /media/commerce/media/v1_beta/image/create_image_from_file", {500, "media down"});
       }, "", 502, "eBay photo upload failed (500): media down"},
  };
  // Optional so that the key can appear partway through the loop and then last to the end of the
  // test, instead of ending with one pass.
  std::optional<testing::ScopedEnv> key;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.name == "claude refuses") key.emplace("ANTHROPIC_API_KEY", "sk");
    k.arrange();
    auto r = c_.post(generate_path(k.query));
    EXPECT_EQ(r.status, k.status) << r.body;
    // An empty detail marks the case whose message ends in wording this test doesn't pin, so only
    // its beginning is compared; rfind from position 0 returns 0 exactly when the text starts with
    // it.
    if (k.detail.empty())
      EXPECT_EQ(r.detail().rfind("AI returned an unparseable listing: ", 0), 0u) << r.body;
    else
      EXPECT_EQ(r.detail(), k.detail);
  }
  // After all refusals and failures there is still no draft and no audit entry: both are left to a
  // run that succeeds.
  EXPECT_EQ(ebay_repo::get_by_item(ring_.id), std::nullopt);
  EXPECT_TRUE(audits("ebay.generate").empty());
  EXPECT_EQ(c_.post("/api/ebay/items/999999/generate?source=claude").detail(), "Item not found");
}

// Several first drafts of one item at the same moment: every request
// answers the one draft the item has, none a server error.
TEST_F(Routes, SimultaneousFirstDraftsAllAnswerTheOneDraft) {
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  claude_says({{"title", "14k Gold Ring"}, {"description", "Solid."}, {"suggested_price_usd", 99.5}});
  constexpr int kRacers = 6;
  // A race may not show on the first try, so it is run five times. Each round needs a new item,
  // because once a draft exists later requests are no longer first ones.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const db::Item it = item({.description = "Ring " + std::to_string(round)});
    item_photo_repo::add_photo(it.id, "p", "image/jpeg");
    const std::string path = "/api/ebay/items/" + std::to_string(it.id) + "/generate";
    // Sized before the threads start: each racer writes its own element and the vector doesn't
    // grow, so no lock is needed.
    std::vector<testing::TestResponse> answers(kRacers);
    std::latch start(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] {
        // Each racer sends through its own copy of the client, made before the latch so that
        // copying takes no time out of the race.
        testing::TestClient c = c_;
        // Holds every racer until all six have arrived, so the requests leave as close together as
        // possible.
        start.arrive_and_wait();
        answers[i] = c.post(path);
      });
    // The threads hold references to the latch, the path and the answers, so they must all end
    // before the answers are read and before this round's variables go away.
    for (auto& t : racers) t.join();
    const auto draft = ebay_repo::get_by_item(it.id);
    ASSERT_TRUE(draft);
    for (const auto& a : answers) {
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.json()["id"], draft->id);
      EXPECT_EQ(a.json()["title"], "14k Gold Ring");
    }
    // Equal ids in the answers would not reveal an extra row, so the rows are counted too.
    EXPECT_EQ(count("SELECT count(*) FROM ebay_listings WHERE item_id = " + std::to_string(it.id)), 1);
  }
}

// No key is set for the refused uploads, yet the answers speak of the images: files are checked
// and saved before Claude's configuration matters.
TEST_F(Routes, UploadsAreCheckedOneByOneAndEarlierOnesStay) {
  struct Case {
    std::vector<ebay_common::FilePart> files;
    std::string detail;
  };
  // A missing content type is reported as "unknown". In the last case a good file comes before one
  // that is a single byte over the limit of 10,485,760, so the request fails after its first photo
  // is stored.
  const std::vector<Case> cases = {
      {{{"files", "a.gif", "image/gif", "g"}}, "Unsupported image type: image/gif (use JPEG/PNG/WebP)."},
      {{{"files", "a.bin", "", "g"}}, "Unsupported image type: unknown (use JPEG/PNG/WebP)."},
      {{{"files", "ok.jpg", "image/jpeg", "first"}, {"files", "big.jpg", "image/jpeg", std::string(10485761, 'x')}},
       "Image too large (max 10 MB)."},
  };
  for (const auto& k : cases) {
    auto r = upload(generate_path("?source=claude"), k.files);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), k.detail);
  }
  auto photos = item_photo_repo::list_photos(ring_.id);
  // A refused request doesn't take back what it has saved: the one photo is "first", five bytes
  // long, from the last case.
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].byte_size, 5);

  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  claude_says({{"title", "Big"}});
  // Exactly at the limit is still accepted, which fixes the boundary together with the refused
  // file one byte longer.
  auto exact = upload(generate_path(), {{"files", "max.jpg", "image/jpeg", std::string(10485760, 'x')}});
  EXPECT_EQ(exact.status, 200) << exact.detail();
}

TEST_F(Routes, EditingChangesOnlyTheFieldsSent) {
  auto draft = ebay_repo::upsert_draft(ring_.id, {{"title", "Ring"}, {"keywords", {"a"}}, {"suggested_price", 10}}, "m");
  const std::string path = "/api/ebay/listings/" + std::to_string(draft.id);
  // Null counts as not sent and keeps the title, an empty list is a real value and clears the
  // keywords, and a field the listing doesn't know is ignored.
  auto r = c_.patch(path, {{"title", nullptr}, {"keywords", Json::array()}, {"suggested_price", 12.5},
                           {"condition", "Pre-owned - Good"}, {"other", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["title"], "Ring");
  EXPECT_EQ(r.json()["keywords"], Json::array());
  EXPECT_EQ(r.json()["suggested_price"], 12.5);
  EXPECT_EQ(r.json()["condition"], "Pre-owned - Good");
  // An empty edit is allowed and changes nothing.
  EXPECT_EQ(c_.patch(path, Json::object()).json()["condition"], "Pre-owned - Good");
  EXPECT_EQ(c_.patch(path, {{"keywords", "a"}}).status, 422);
  EXPECT_EQ(c_.patch(path, {{"title", 5}}).status, 422);
  auto missing = c_.patch("/api/ebay/listings/999999", {{"title", "x"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Listing not found");
}

// Without a connection, publishing is a change of records alone: the listing becomes published,
// the item listed_ebay, and the listing's description is copied to the item. No eBay item number
// results, and the audit text says that it was local.
TEST_F(Routes, PublishingLocallyWhenNotConnected) {
  auto draft = ebay_repo::upsert_draft(ring_.id, {{"title", "Ring"}, {"description", "Solid."}}, "m");
  auto r = c_.post("/api/ebay/listings/" + std::to_string(draft.id) + "/publish");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "published");
  EXPECT_EQ(r.json()["ebay_item_id"], nullptr);
  EXPECT_EQ(stored_item(ring_.id).status, db::ItemStatus::listed_ebay);
  EXPECT_EQ(stored_item(ring_.id).ai_description, "Solid.");
  auto audit = audits("ebay.publish");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].detail, "Published eBay listing for item #" + std::to_string(ring_.id) +
                                 " (local \xE2\x80\x94 not connected to eBay)");
  EXPECT_TRUE(fake_.calls().empty());
  // Already published: the whole road again.
  EXPECT_EQ(c_.post("/api/ebay/listings/" + std::to_string(draft.id) + "/publish").status, 200);
  auto missing = c_.post("/api/ebay/listings/999999/publish");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Listing not found");
}

TEST_F(Routes, PublishingToEbayEndToEnd) {
  connect("TOK");
  complete_setup();
  item_photo_repo::add_photo(ring_.id, "one", "image/jpeg");
  item_photo_repo::add_photo(ring_.id, "two", "image/png");
  // Blanks chosen to test the fallbacks: an empty title becomes "Item" and the item's number, and
  // an empty description is replaced by that title in the offer but stays empty in the inventory
  // record. The spaces before the category number are skipped.
  auto draft = ebay_repo::upsert_draft(
      ring_.id, {{"title", ""}, {"ebay_category", "  164332 - Rings"}, {"description", ""},
                 {"item_specifics", {{{"name", "Metal"}, {"value", "Gold"}}}}, {"suggested_price", 250}}, "m");
  // Queued answers are used up in order, so the first saved photo gets address 1 and the second
  // address 2; imageUrls below has to keep that order.
  fake_.then(kTrading, {200, "<FullURL>https://i/1</FullURL>"});
  fake_.then(kTrading, {200, "<FullURL>https://i/2</FullURL>"});
  const std::string sku = "item-" + std::to_string(ring_.id);
  fake_.on("PUT /sell/inventory/v1/inventory_item/" + sku, {204, ""});
  // An offer for this sku already exists, so it is updated with PUT and its id is reused; nothing
  // is posted to create another.
  fake_.on("GET /sell/inventory/v1/offer", json({{"offers", {{{"offerId", "OF-9"}}}}}));
  fake_.on("PUT /sell/inventory/v1/offer/OF-9", {204, ""});
  fake_.on("POST /sell/inventory/v1/offer/OF-9/publish", json({{"listingId", "110077"}}));

  auto r = c_.post("/api/ebay/listings/" + std::to_string(draft.id) + "/publish");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ebay_item_id"], "110077");
  // The order is part of the contract: pictures are hosted first because the inventory record
  // carries their addresses, and the offer is published last.
  EXPECT_EQ(fake_.trail(), (std::vector<std::string>{kTrading, kTrading, "PUT /sell/inventory/v1/inventory_item/" + sku,
                                                     "GET /sell/inventory/v1/offer", "PUT /sell/inventory/v1/offer/OF-9",
                                                     "POST /sell/inventory/v1/offer/OF-9/publish"}));
  Json inv = fake_.calls("PUT /sell/inventory/v1/inventory_item/" + sku).at(0).json();
  const std::string title = "Item " + std::to_string(ring_.id);
  EXPECT_EQ(inv["condition"], "USED_VERY_GOOD");
  EXPECT_EQ(inv["product"], Json({{"title", title}, {"description", ""}, {"imageUrls", {"https://i/1", "https://i/2"}},
                                  {"aspects", {{"Metal", {"Gold"}}}}}));
  Json offer = fake_.calls("PUT /sell/inventory/v1/offer/OF-9").at(0).json();
  EXPECT_EQ(offer["categoryId"], "164332");
  EXPECT_EQ(offer["listingDescription"], title);
  EXPECT_EQ(offer["pricingSummary"]["price"]["value"], "250.00");
  EXPECT_EQ(stored_item(ring_.id).status, db::ItemStatus::listed_ebay);
  EXPECT_EQ(audits("ebay.publish").at(0).detail,
            "Published eBay listing for item #" + std::to_string(ring_.id) + " (eBay id 110077)");
}

// A picture upload answered 200 with a megabyte where the address or the
// error text belongs: eBay's failure, audited cut, and the server serves on.
TEST_F(Routes, APictureReplyTooLongIsEbaysFailure) {
  connect("TOK");
  complete_setup();
  item_photo_repo::add_photo(ring_.id, "one", "image/jpeg");
  auto draft = ebay_repo::upsert_draft(ring_.id, {{"ebay_category", "164332"}, {"suggested_price", 250}}, "m");
  const std::string path = "/api/ebay/listings/" + std::to_string(draft.id) + "/publish";
  // The first stays under the cap on a whole reply and tests the limits on a single field. The
  // second exceeds the cap once its tags are added, so that reply is refused although it holds a
  // usable address.
  const std::string most(60'000, 'x'), past(ebay_media::kMostReplyBytes, 'x');
  struct Case {
    std::string reply, detail;
  };
  for (const auto& k : std::vector<Case>{
           {"<R><FullURL>https://i/" + most + "</FullURL></R>",
            "eBay sandbox photo upload failed: the picture address in eBay's reply is longer than 2048 characters."},
           {"<R><LongMessage>" + most + "</LongMessage></R>", "eBay sandbox photo upload failed: " + most.substr(0, 1000)},
           {"<R><FullURL>https://i/p</FullURL><LongMessage>" + past + "</LongMessage></R>",
            "eBay sent a reply too large to read."}}) {
    // One answer for one attempt: each pass publishes the same draft again, which works because a
    // failure leaves it a draft.
    fake_.then(kTrading, {200, k.reply, "text/xml"});
    auto r = c_.post(path);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.detail(), k.detail);
    // The audit holds the same shortened text as the answer, so a reply of 60,000 characters
    // leaves about 1,000 in the record.
    EXPECT_EQ(audits("ebay.publish_failed").back().detail,
              "eBay publish failed for item #" + std::to_string(ring_.id) + ": " + k.detail);
  }
  // One picture call for each attempt and nothing after it: a failed picture stops publishing
  // before the inventory record is sent.
  EXPECT_EQ(fake_.trail(), (std::vector<std::string>{kTrading, kTrading, kTrading}));
  EXPECT_EQ(ebay_repo::get_draft(draft.id)->status, "draft");
  EXPECT_EQ(c_.get("/api/ebay/status").status, 200);
}

TEST_F(Routes, PublishRefusals) {
  connect();
  complete_setup();
  // The category ends with its number instead of starting with it, and there is no price. The
  // price is refused first, and once it is set the category is next.
  auto draft = ebay_repo::upsert_draft(ring_.id, {{"title", "Ring"}, {"ebay_category", "Rings 164332"}}, "m");
  const std::string path = "/api/ebay/listings/" + std::to_string(draft.id) + "/publish";

  // eBay's refusal: 502, the failure audited, nothing stored.
  auto r = c_.post(path);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.detail(), "Set a price on the listing before publishing.");
  EXPECT_EQ(audits("ebay.publish_failed").at(0).detail, "eBay publish failed for item #" + std::to_string(ring_.id) +
                                                          ": Set a price on the listing before publishing.");
  ebay_repo::update_draft(draft.id, {{"suggested_price", 5}});
  r = c_.post(path);  // no leading number, no keyset for a suggestion
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.detail().rfind("This listing has no eBay category number.", 0), 0u) << r.detail();
  EXPECT_EQ(ebay_repo::get_draft(draft.id)->status, "draft");
  EXPECT_EQ(stored_item(ring_.id).status, db::ItemStatus::available);
  EXPECT_TRUE(fake_.calls().empty());  // no saved photos: nothing hosted

  // Goods that aren't for sale never reach eBay, connected or not.
  for (auto [status, detail] : std::vector<std::pair<db::ItemStatus, std::string>>{
           {db::ItemStatus::in_loan, "This item is collateral on an open loan and can't be listed for sale."},
           {db::ItemStatus::police_hold, "This item is on a police hold and can't be listed for sale."},
           {db::ItemStatus::on_layaway, "This item is on layaway and can't be listed for sale."},
           {db::ItemStatus::sold, "This item has already been sold and can't be listed for sale."}}) {
    // Price and category are filled in, so the item's status is the one thing left to refuse. That
    // refusal is a 400, unlike the 502 for failures of publishing itself.
    auto it = item({.description = "Held", .status = status});
    auto d = ebay_repo::upsert_draft(it.id, {{"title", "Held"}, {"suggested_price", 5}, {"ebay_category", "1"}}, "m");
    auto refused = c_.post("/api/ebay/listings/" + std::to_string(d.id) + "/publish");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.detail(), detail);
    EXPECT_EQ(stored_item(it.id).status, status);
  }
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(audits("ebay.publish").empty());
}

}  // namespace
}  // namespace corvance::ebay_test
