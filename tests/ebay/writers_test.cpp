// The two draft writers: Claude vision and eBay's listing-preview service.
#include "fixtures.h"
#include "integrations/ai/ebay_lister.h"
#include "integrations/ebay/listing_preview.h"
#include "core/encoding.h"

namespace corvance::ebay_test {
namespace {

using Writers = EbayDb;
using listing_preview::PreviewError;

// Keys under which the fake service files answers and recorded calls: the HTTP method, a space,
// then the path.
const std::string kMessages = "POST /anthropic/v1/messages";
const std::string kGql = "POST /graphql";
const std::string kTrading = "POST /ws/api.dll";

Answer claude_reply(const Json& content) { return json({{"content", content}}); }

// Gives the sentence of the PreviewError a run ends with, or an empty string when a draft came
// back, so a run that wrongly succeeds fails the comparison. An exception of another type passes
// through and fails the test.
std::string preview_error(const Json& context = Json::object(), double timeout = 90) {
  try {
    listing_preview::generate_listing({{"img", "image/jpeg"}}, context, "item-3", timeout);
  } catch (const PreviewError& e) {
    return e.what();
  }
  return "";
}

// The reply to asking after task T1. A null result stands for a task that is still running, an
// object for one that has ended.
Json task_result(const Json& result) {
  return {{"data", {{"listingPreviewsCreationTaskById", {{"listingPreviewsCreationTask", {{"id", "T1"}, {"result", result}}}}}}}};
}
// The reply to starting a task: an empty error list and the id that later requests must ask for.
Answer started(const std::string& id = "T1") {
  return json({{"data", {{"startListingPreviewsCreation", {{"errors", Json::array()}, {"listingPreviewsCreationTask", {{"id", id}}}}}}}});
}

TEST_F(Writers, ClaudeSendsSixPhotosAndTheSchemaAndReadsTheJoinedText) {
  std::vector<std::pair<std::string, std::string>> photos;
  // Eight photos overrun the limit of six. Only p1 names a content type; the empty ones have to go
  // out as image/jpeg.
  for (int i = 0; i < 8; ++i) photos.emplace_back("p" + std::to_string(i), i == 1 ? "image/png" : "");
  // No key is set yet, so getting invalid_argument here rather than the "not configured"
  // runtime_error shows that the missing photos are noticed first.
  EXPECT_THROW(ebay_lister::generate_listing({}, Json::object()), std::invalid_argument);
  try {
    ebay_lister::generate_listing(photos, Json::object());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Anthropic is not configured. Add the shop's API key on the Integrations page (or set "
              "ANTHROPIC_API_KEY) to enable AI features.");
  }

  // Has to come after the check above, which needs the key to be absent.
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
  // Neither text block is JSON by itself. The draft parses only if the text blocks are joined in
  // order and the thinking block between them is passed over.
  fake_.on(kMessages, claude_reply(Json::array({{{"type", "text"}, {"text", R"({"title":"Ring",)"}},
                                                {{"type", "thinking"}},
                                                {{"type", "text"}, {"text", R"("keywords":[]})"}}})));
  // A null category leaves no line in the prompt, while a cost of 0.0 does: a value is dropped for
  // being null, not for being zero.
  Json context = {{"description", "14k ring"}, {"category", nullptr}, {"cost_basis", 0.0}, {"weight_grams", 5.2}};
  Json draft = ebay_lister::generate_listing(photos, context);
  // The writer adds _model itself; Claude's text above does not hold it.
  EXPECT_EQ(draft, Json::parse(R"({"title":"Ring","keywords":[],"_model":"claude-haiku-4-5"})"));

  auto call = fake_.calls(kMessages).at(0);
  EXPECT_EQ(call.header("x-api-key"), "sk-test");
  Json body = call.json();
  EXPECT_EQ(body["model"], "claude-haiku-4-5");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["output_config"]["format"]["type"], "json_schema");
  EXPECT_EQ(body["output_config"]["format"]["schema"], ebay_lister::LISTING_SCHEMA());
  EXPECT_EQ(body["output_config"]["format"]["schema"]["required"],
            Json({"title", "ebay_category", "condition", "description", "item_specifics", "keywords",
                  "suggested_price_usd"}));
  Json content = body["messages"][0]["content"];
  // Six photos and then the prompt as the last block. p6 and p7 are cut, so index 5 holds p5 and
  // index 6 the text.
  ASSERT_EQ(content.size(), 7u);
  EXPECT_EQ(content[0]["source"], Json({{"type", "base64"}, {"media_type", "image/jpeg"},
                                        {"data", security::base64_encode("p0")}}));
  EXPECT_EQ(content[1]["source"]["media_type"], "image/png");
  EXPECT_EQ(content[5]["source"]["data"], security::base64_encode("p5"));
  std::string prompt = content[6]["text"];
  EXPECT_NE(prompt.find("Shop data for this item:\n- description: 14k ring\n- cost_basis: 0.0\n- weight_grams: 5.2\n\nGuidance:"),
            std::string::npos)
      << prompt;
  EXPECT_NE(ebay_lister::_prompt(Json::object()).find("\n- (no additional data on file)\n"), std::string::npos);

  // A model argument wins over the setting.
  setting("anthropic_model", "claude-x");
  // Both the draft's _model and the request's model are checked, so the name on record is the one
  // that was really asked.
  EXPECT_EQ(ebay_lister::generate_listing(photos, context, "claude-y")["_model"], "claude-y");
  EXPECT_EQ(fake_.calls(kMessages).back().json()["model"], "claude-y");

  // A second answer for the same route takes the place of the first. Its text stops inside a
  // string, as a reply that ran out of tokens would.
  fake_.on(kMessages, claude_reply(Json::array({{{"type", "text"}, {"text", R"({"title": "cut sh)"}}})));
  try {
    ebay_lister::generate_listing(photos, context);
    FAIL();
  } catch (const std::runtime_error& e) {
    // Only the start of the message is compared, since what follows the colon depends on the text
    // that failed to parse.
    EXPECT_EQ(std::string(e.what()).rfind("AI returned an unparseable listing: ", 0), 0u) << e.what();
  }
}

// A photo found gone while the request goes (deleted meanwhile) is left
// out: Claude never has that request whole, and gets it again without the
// photo; with none left, the draft needs a photo.
TEST_F(Writers, APhotoGoneWhileSentIsLeftOut) {
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
  fake_.on(kMessages, claude_reply(Json::array({{{"type", "text"}, {"text", R"({"title":"Ring"})"}}})));
  // More than two pieces of 256 KiB: 262,144 + 262,144 + 75,712 bytes. The photo that vanishes
  // after its first piece is therefore lost in mid-request, not before it or at its end.
  const std::string kept(600'000, 'k');
  // Builds a source that reads from the caller's string by reference, so the string must outlive
  // the call. The temporary made from "tail" lasts to the end of the whole statement, which is
  // long enough.
  auto photo = [](const std::string& bytes, bool gone) {
    return ebay_lister::PhotoSource{
        .bytes = bytes.size(), .content_type = "image/jpeg", .open = [&bytes, gone]() -> http::NextPiece {
          // Every open starts at byte 0, so a request sent again reads its photos from the
          // beginning. The position is shared, so copies of one reader move on together.
          auto at = std::make_shared<std::size_t>(0);
          return [&bytes, gone, at](std::string& out) {
            if (gone && *at > 0) return false;  // deleted after its first piece
            // At the end of the bytes this leaves an empty piece and still returns true, which is
            // how the end differs from a photo that is gone, where the reader returns false.
            out.assign(bytes, std::min(*at, bytes.size()), 256 * 1024);
            *at += out.size();
            return true;
          };
        }};
  };
  EXPECT_EQ(ebay_lister::generate_listing_from({photo(kept, false), photo(kept, true), photo("tail", false)},
                                               Json::object())["title"],
            "Ring");
  ASSERT_EQ(fake_.calls(kMessages).size(), 1u);
  const Json content = fake_.calls(kMessages)[0].json()["messages"][0]["content"];
  // Two photos and the prompt. The tail moves up to index 1, so the lost photo leaves no gap or
  // empty block.
  ASSERT_EQ(content.size(), 3u);
  // Compared inside EXPECT_TRUE so that a failure does not print both texts: 600,000 bytes come to
  // 800,000 base64 characters.
  EXPECT_TRUE(content[0]["source"]["data"] == security::base64_encode(kept));
  EXPECT_EQ(content[1]["source"]["data"], security::base64_encode("tail"));
  // Losing the sole photo ends as an empty photo list does, and the count below stays at 1 because
  // no request without photos is sent.
  EXPECT_THROW(ebay_lister::generate_listing_from({photo(kept, true)}, Json::object()), std::invalid_argument);
  EXPECT_EQ(fake_.calls(kMessages).size(), 1u);
}

// Lifts one obstacle at a time, in the order the writer checks them: no connection, the sandbox,
// then a token that cannot be renewed.
TEST_F(Writers, PreviewIsOnlyForAConnectedProductionShop) {
  EXPECT_EQ(preview_error(),
            "Connect the shop's eBay account on the Integrations page to use eBay's free AI drafts.");
  EXPECT_FALSE(listing_preview::is_available());
  connect();
  EXPECT_EQ(preview_error(), "eBay's AI drafts only work on the production eBay environment, not sandbox.");
  setting("ebay_environment", "production");
  EXPECT_TRUE(listing_preview::is_available());
  Json stale = stored_token();
  // An obtained-at time of zero makes the stored token long expired, which forces a refresh; the
  // 400 below then refuses it.
  stale["_obtained_at"] = 0;
  secrets_repo::set_secret("ebay_oauth_token", stale.dump());
  fake_.on("POST " + kToken, {400, "{}"});
  EXPECT_EQ(preview_error(), "The eBay connection has expired. Reconnect eBay on the Integrations page.");
  // The whole trail is the one refresh: the first two refusals reached no service, and after the
  // failed refresh no photo was uploaded and no task started.
  EXPECT_EQ(fake_.trail(), std::vector<std::string>{"POST " + kToken});
}

TEST_F(Writers, PreviewHostsPhotosStartsATaskAndDraftsFromTheFirstPreview) {
  connect("TOK");
  setting("ebay_environment", "production");
  const std::string media = "POST /media/commerce/media/v1_beta/image/create_image_from_file";
  fake_.on(media, json({{"imageUrl", "https://i/1"}}));
  // Replies queued with then are used up in order: the task starts, the first look finds it
  // unfinished, the second finds the previews.
  fake_.then(kGql, started());
  fake_.then(kGql, json(task_result(nullptr)));
  // Aspects of each kind: both PREFILL values of Brand are joined, Band has none and gives just
  // Steel, its first value with text, and the aspects without a name or without values are
  // dropped.
  fake_.then(kGql, json(task_result({{"listingPreviews",
                                      {{{"mappingReferenceId", "M9"},
                                        {"title", "Seiko watch"},
                                        {"description", "Nice"},
                                        {"category", {{"categoryId", "31387"}, {"name", "Wristwatches"}}},
                                        {"aspects",
                                         {{{"name", "Brand"}, {"values", {{{"value", "Seiko"}, {"confidence", "PREFILL"}}, {{"value", "Citizen"}, {"confidence", "PREFILL"}}}}},
                                          {{"name", "Band"}, {"values", {{{"value", ""}}, {{"value", "Steel"}, {"confidence", "LOW"}}, {{"value", "Gold"}}}}},
                                          {{"name", ""}, {"values", {{{"value", "x"}, {"confidence", "PREFILL"}}}}},
                                          {{"name", "Empty"}, {"values", Json::array()}}}}},
                                       {{"title", "second, ignored"}}}}})));
  // The description is trimmed before it is cut to a 250-character title. Cutting first would
  // spend two characters on the leading blanks and leave 248 w's.
  Json draft = listing_preview::generate_listing({{"img", "image/jpeg"}},
                                                 {{"description", "  " + std::string(300, 'w') + "  "}, {"category", "watches"}},
                                                 "item-3");
  EXPECT_EQ(draft, Json::parse(R"({"title":"Seiko watch","ebay_category":"31387 - Wristwatches","description":"Nice",
      "item_specifics":[{"name":"Brand","value":"Seiko, Citizen"},{"name":"Band","value":"Steel"}],
      "keywords":[],"suggested_price_usd":null,"_model":"ebay:M9","_image_urls":["https://i/1"]})"));

  auto calls = fake_.calls(kGql);
  // One request to start the task and two to look at it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer TOK");
  EXPECT_EQ(calls[0].header("X-EBAY-C-MARKETPLACE-ID"), "EBAY_US");
  Json product = calls[0].json()["variables"]["input"]["externalProducts"][0];
  // The shop's own category "watches" goes out under eBay's name for it, and the hosted address is
  // sent in place of the photo's bytes.
  EXPECT_EQ(product, Json({{"sku", "item-3"}, {"images", {"https://i/1"}}, {"title", std::string(250, 'w')},
                           {"categoryName", "Wristwatches"}}));
  EXPECT_EQ(calls[1].json()["variables"], Json({{"input", {{"id", "T1"}}}}));
}

TEST_F(Writers, PreviewFailuresCarryTheirSentences) {
  connect();
  setting("ebay_environment", "production");
  // Unlike the queued replies, this answer stays, as every case below uploads its photo again.
  fake_.on("POST /media/commerce/media/v1_beta/image/create_image_from_file", json({{"imageUrl", "https://i/1"}}));
  struct Case {
    std::vector<Answer> replies;
    std::string message;
  };
  // Each case gets one step further than the last. Top-level errors count even when data came
  // along, and a finished task with no preview gives eBay's reasons if there are some, general
  // advice if not.
  const std::vector<Case> cases = {
      {{{404, "no such"}}, "eBay AI draft request failed (404): no such"},
      {{json({{"data", {{"x", 1}}}, {"errors", {{{"message", "m1"}}, {{"message", "m2"}}}}})},
       "eBay AI draft request failed: m1; m2"},
      {{json({{"data", {{"startListingPreviewsCreation", {{"errors", {{{"errorDescription", "e1"}}, {{"errorDescription", "e2"}}}}}}}}})},
       "eBay couldn't start the draft: e1; e2"},
      {{json({{"data", {{"startListingPreviewsCreation", Json::object()}}}})}, "eBay didn't return a draft task."},
      {{started(), json(task_result(nullptr))}, "eBay is still working on this draft. Try again in a minute."},
      {{started(), json(task_result({{"listingPreviews", Json::array()}, {"invalidProducts", {{{"description", "blurry"}}, {{"description", "dark"}}}}}))},
       "eBay couldn't draft a listing from these photos: blurry; dark"},
      {{started(), json(task_result({{"listingPreviews", Json::array()}}))},
       "eBay couldn't draft a listing from these photos. Try clearer photos or Claude instead."},
  };
  for (const auto& k : cases) {
    for (const auto& a : k.replies) fake_.then(kGql, a);
    // With a timeout of 0 the task is still looked at once, which the last two cases need to reach
    // their result; an unfinished one then gives up instead of waiting.
    EXPECT_EQ(preview_error(Json::object(), 0), k.message);
  }
  // No title or hint for an item with a blank description and no hinted category.
  fake_.then(kGql, json({{"data", {{"startListingPreviewsCreation", Json::object()}}}}));
  // The empty reply makes this run fail, and its message is ignored: only the request it sent
  // matters.
  preview_error({{"description", "  "}, {"category", "firearms"}});
  EXPECT_EQ(fake_.calls(kGql).back().json()["variables"]["input"]["externalProducts"][0],
            Json({{"sku", "item-3"}, {"images", {"https://i/1"}}}));
}

}  // namespace
}  // namespace corvance::ebay_test
