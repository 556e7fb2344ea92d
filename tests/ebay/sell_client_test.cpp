// The Sell API publish, picture hosting and the category suggestion against
// the fake eBay.
#include "fixtures.h"
#include "integrations/ebay/client.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/media.h"
#include "integrations/ebay/taxonomy.h"

namespace corvance::ebay_test {
namespace {

using SellClient = EbayDb;
using ebay_client::EbayError;
using ebay_client::Listing;

// The sku of ring() is part of this path, so changing it there means changing it here. The find
// and offer paths below carry no sku; the lookup sends it as a parameter.
const std::string kInv = "PUT /sell/inventory/v1/inventory_item/item-7";
const std::string kFind = "GET /sell/inventory/v1/offer";
const std::string kOffer = "POST /sell/inventory/v1/offer";

// A listing that passes every check. Tests copy it and change the fields they care about, so that
// a refusal has one cause. The condition is in mixed case on purpose and is expected to reach eBay
// as USED_VERY_GOOD.
Listing ring() {
  return {.sku = "item-7",
          .title = "14k Gold Ring",
          .description = "A ring.",
          .condition = "Very_Good",
          .price = 12.5,
          .category_id = "164332"};
}

// Publishes and returns the refusal's text, or an empty string if the listing went through, so a
// comparison with a message also fails when nothing was refused. Exceptions other than EbayError
// are let through and fail the test.
std::string refusal(const Listing& l) {
  try {
    ebay_client::publish_listing(l);
  } catch (const EbayError& e) {
    return e.what();
  }
  return "";
}

// The zero price stays in place from the start, so each earlier message proves that its check runs
// before the price check: connection first, then seller setup, then price, then category.
TEST_F(SellClient, RefusesBeforeAnyCallInTheOrderOfItsChecks) {
  Listing bad = ring();
  bad.price = 0;
  EXPECT_EQ(refusal(bad), "eBay is not connected \xE2\x80\x94 connect the shop's eBay account on the Integrations page.");
  connect();
  // Two of the four setup values are given, and the message must name just the two that are still
  // absent.
  setting("ebay_fulfillment_policy_id", "FP");
  setting("ebay_payment_policy_id", "PP");
  EXPECT_EQ(refusal(bad),
            "Finish the eBay seller setup on the Integrations page first \xE2\x80\x94 it still needs a return "
            "policy, a shipping-from location.");
  complete_setup();
  // Zero, a negative number and no price at all are treated alike.
  for (std::optional<double> price : {std::optional<double>(0), std::optional<double>(-3), std::optional<double>()}) {
    bad.price = price;
    EXPECT_EQ(refusal(bad), "Set a price on the listing before publishing.");
  }
  bad = ring();
  // An empty category counts as none, so a suggestion would be tried. That needs an application
  // token, which can't be had without a keyset, and the listing is refused before anything is
  // sent.
  bad.category_id = "";  // no keyset: no application token, so no suggestion
  EXPECT_EQ(refusal(bad),
            "This listing has no eBay category number. Put one at the front of the category field (e.g. "
            "\"164332 - Rings\") \xE2\x80\x94 eBay's own drafts fill it in.");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(SellClient, PublishesItemOfferAndListing) {
  connect("TOK");
  complete_setup();
  fake_.on(kInv, {204, ""});
  // A 404 from the lookup means that there is no offer yet. It is not an error, and the flow goes
  // on to create one.
  fake_.on(kFind, {404, R"({"errors":[{"message":"none"}]})"});
  fake_.on(kOffer, json({{"offerId", "OF-1"}}, 201));
  fake_.on("POST /sell/inventory/v1/offer/OF-1/publish", json({{"listingId", "110001"}}));

  Listing l = ring();
  // Over the limit for a title: the inventory record gets the first 80 characters. The description
  // is empty, so the offer uses the title in its place, and there all 100 remain.
  l.title = std::string(100, 'T');
  l.description = "";
  l.image_urls = {"https://i/1", "https://i/2"};
  // Each entry tests one rule: names and values are trimmed, equal names are merged into one list
  // in order of appearance, repeated values are dropped, an empty value or a non-object is
  // skipped, and 70 characters are cut to 65. Three stone colours thus become Blue and White.
  l.item_specifics = Json::parse(R"([{"name":"Main Stone Color ","value":"Blue"},
      {"name":"Main Stone Color","value":"White"},{"name":"Main Stone Color","value":" Blue"},
      {"name":"Metal","value":""},"junk",{"name":"Long","value":")" + std::string(70, 'v') + R"("}])");
  EXPECT_EQ(ebay_client::publish_listing(l), "110001");
  EXPECT_EQ(fake_.trail(), (std::vector<std::string>{kInv, kFind, kOffer,
                                                     "POST /sell/inventory/v1/offer/OF-1/publish"}));

  auto inv = fake_.calls(kInv).at(0);
  EXPECT_EQ(inv.header("Authorization"), "Bearer TOK");
  EXPECT_EQ(inv.header("Content-Language"), "en-US");
  EXPECT_EQ(inv.json(), Json::parse(R"({"availability":{"shipToLocationAvailability":{"quantity":1}},
      "condition":"USED_VERY_GOOD","product":{"title":")" + std::string(80, 'T') + R"(","description":"",
      "imageUrls":["https://i/1","https://i/2"],
      "aspects":{"Main Stone Color":["Blue","White"],"Long":[")" + std::string(65, 'v') + R"("]}}})"));
  EXPECT_EQ(fake_.calls(kFind).at(0).param("sku"), "item-7");
  // The price goes out as text with two decimals, 12.5 as "12.50", and the policies and location
  // are those stored by the seller setup.
  EXPECT_EQ(fake_.calls(kOffer).at(0).json(), Json::parse(R"({"sku":"item-7","marketplaceId":"EBAY_US",
      "format":"FIXED_PRICE","availableQuantity":1,"categoryId":"164332","listingDescription":")" +
                                                          std::string(100, 'T') + R"(",
      "pricingSummary":{"price":{"value":"12.50","currency":"USD"}},
      "listingPolicies":{"fulfillmentPolicyId":"FP","paymentPolicyId":"PP","returnPolicyId":"RP"},
      "merchantLocationKey":"LOC"})"));
  EXPECT_TRUE(fake_.calls("POST /sell/inventory/v1/offer/OF-1/publish").at(0).body.empty());
}

TEST_F(SellClient, UpdatesAnExistingOfferAndReportsEbaysWords) {
  connect();
  complete_setup();
  fake_.on(kInv, {204, ""});
  // Two offers come back for the sku; the first is the one updated and published.
  fake_.on(kFind, json({{"offers", {{{"offerId", "OLD"}}, {{"offerId", "OTHER"}}}}}));
  fake_.on("PUT /sell/inventory/v1/offer/OLD", {204, ""});
  fake_.on("POST /sell/inventory/v1/offer/OLD/publish", json(Json::object()));
  Listing l = ring();
  l.price = 0.004;
  l.condition = "new";
  EXPECT_EQ(ebay_client::publish_listing(l), std::nullopt);  // no listingId: absent, no error
  EXPECT_EQ(fake_.calls("PUT /sell/inventory/v1/offer/OLD").at(0).json()["pricingSummary"]["price"]["value"], "0.00");
  EXPECT_EQ(fake_.calls(kInv).at(0).json()["condition"], "USED_GOOD");

  struct Case {
    std::string key;
    Answer answer;
    std::string message;
  };
  // eBay's errors are joined with semicolons, taking longMessage before message and skipping an
  // entry with neither, which gives "A; B". A body that isn't JSON is quoted up to 400 characters,
  // and an empty one leaves nothing after the colon.
  const std::vector<Case> cases = {
      {"PUT /sell/inventory/v1/offer/OLD",
       {400, R"({"errors":[{"longMessage":"A","message":"a"},{"message":"B"},{}]})"},
       "eBay offer update failed (400): A; B"},
      {"POST /sell/inventory/v1/offer/OLD/publish", {502, std::string(1000, 'z'), "text/plain"},
       "eBay publish failed (502): " + std::string(400, 'z')},
      {kInv, {500, "", "text/plain"}, "eBay inventory_item failed (500): "},
  };
  for (const auto& k : cases) {
    // A queued answer is used once and goes before the standing one, so each case breaks a single
    // step while the others keep working.
    fake_.then(k.key, k.answer);
    EXPECT_EQ(refusal(ring()), k.message);
  }

  // No offer yet and eBay's answer lacks its id.
  fake_.on(kFind, json({{"offers", Json::array()}}));
  // Without an id there is no path to publish under, so a 201 alone is not enough and the listing
  // is refused.
  fake_.then(kOffer, json(Json::object(), 201));
  EXPECT_EQ(refusal(ring()), "eBay accepted the offer but returned no offer id.");
}

// The offer's id is eBay's answer: it goes into the next two paths as one
// segment, whatever it holds, and never moves the call elsewhere on eBay's
// host with the shop's token.
TEST_F(SellClient, AnOfferIdGoesIntoThePathAsOneSegment) {
  connect();
  complete_setup();
  fake_.on(kInv, {204, ""});
  struct Case {
    std::string id, encoded;
  };
  const Case cases[] = {
      {"O-1\r\nX-Injected: 1", "O-1%0D%0AX-Injected%3A%201"},
      {"O 1", "O%201"},
      {"O-1/../../../../identity/v1/oauth2/token?x=", "O-1%2F..%2F..%2F..%2F..%2Fidentity%2Fv1%2Foauth2%2Ftoken%3Fx%3D"},
      {"O#1", "O%231"},
      {"\xC3\xA9-1", "%C3%A9-1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.encoded);
    // Empties the record of calls, so that the count of four and the indexes below belong to this
    // id alone.
    fake_.clear();
    fake_.on(kFind, json({{"offers", {{{"offerId", k.id}}}}}));
    // The fake is scripted under the plain id, while the target compared below is the request line
    // as sent. Both have to agree with the encoding for the test to pass.
    fake_.on("PUT /sell/inventory/v1/offer/" + k.id, {204, ""});
    fake_.on("POST /sell/inventory/v1/offer/" + k.id + "/publish", json({{"listingId", "110001"}}));
    EXPECT_EQ(ebay_client::publish_listing(ring()), "110001");
    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 4u);
    // Calls 0 and 1 are the inventory record and the lookup, so the id first appears in call 2. A
    // slash in it has become %2F and a question mark %3F, so neither can end the segment.
    EXPECT_EQ(calls[2].method + " " + calls[2].target, "PUT /sell/inventory/v1/offer/" + k.encoded);
    EXPECT_EQ(calls[3].method + " " + calls[3].target, "POST /sell/inventory/v1/offer/" + k.encoded + "/publish");
  }

  // Dots alone would still climb the path once a server normalises it; an
  // offer created with such an id is refused before it is published.
  for (const char* dots : {".", ".."}) {
    fake_.clear();
    // With no offer found, the id comes from the answer that creates one, which is the other way
    // an id can enter the path.
    fake_.on(kFind, json({{"offers", Json::array()}}));
    fake_.then(kOffer, json({{"offerId", dots}}, 201));
    try {
      ebay_client::publish_listing(ring());
      ADD_FAILURE() << dots << " published";
    } catch (const ebay_common::ReplyError& e) {
      EXPECT_STREQ(e.what(), "eBay's answer could not be used: its offer id is empty or only dots.");
    }
    // The offer was created, but no publish call follows it.
    EXPECT_EQ(fake_.trail(), (std::vector<std::string>{kInv, kFind, kOffer})) << dots;
  }
}

TEST_F(SellClient, SuggestsACategoryFromTheTitle) {
  configure_app();
  fake_.on("POST " + kToken, json({{"access_token", "APP"}}));
  const std::string path = "GET /commerce/taxonomy/v1/category_tree/0/get_category_suggestions";
  // A title of nothing but spaces leaves nothing to search for, so not even a token is requested.
  EXPECT_EQ(ebay_taxonomy::suggest_category_id("   "), std::nullopt);
  EXPECT_TRUE(fake_.calls().empty());

  // The first suggestion has an empty id and the second no category, so the third is taken. Its id
  // is a number in the JSON and is returned as text.
  fake_.on(path, json({{"categorySuggestions",
                        {{{"category", {{"categoryId", ""}}}}, Json::object(), {{"category", {{"categoryId", 164332}}}}}}}));
  EXPECT_EQ(ebay_taxonomy::suggest_category_id("  " + std::string(400, 'q') + " "), "164332");
  auto call = fake_.calls(path).at(0);
  // The spaces are trimmed before the cut, so all 350 characters that are kept come from the title
  // itself.
  EXPECT_EQ(call.param("q"), std::string(350, 'q'));
  // The search runs with the application's own token, not with the token of the connected shop.
  EXPECT_EQ(call.header("Authorization"), "Bearer APP");

  // A suggestion is a help, not a requirement: an error status, an empty list and a reply without
  // the list all give no category instead of an exception.
  for (Answer a : {Answer{500, "{}"}, Answer{404, "{}"}, json({{"categorySuggestions", Json::array()}}), json(Json::object())}) {
    fake_.then(path, a);
    EXPECT_EQ(ebay_taxonomy::suggest_category_id("ring"), std::nullopt) << a.body;
  }

  // Publishing without a number takes the suggestion.
  connect();
  complete_setup();
  fake_.on(path, json({{"categorySuggestions", {{{"category", {{"categoryId", "261994"}}}}}}}));
  fake_.on(kInv, {204, ""});
  fake_.on(kOffer, json({{"offerId", "OF-2"}}));
  fake_.on("POST /sell/inventory/v1/offer/OF-2/publish", json({{"listingId", "9"}}));
  Listing l = ring();
  // No category at all, so publishing has to search with the title, and the number it finds ends
  // up in the offer.
  l.category_id = std::nullopt;
  EXPECT_EQ(ebay_client::publish_listing(l), "9");
  EXPECT_EQ(fake_.calls(kOffer).at(0).json()["categoryId"], "261994");
}

TEST_F(SellClient, HostsPicturesThroughTradingInSandboxAndMediaInProduction) {
  const std::string trading = "POST /ws/api.dll";
  EXPECT_TRUE(ebay_media::upload_images(std::vector<ebay_media::Image>{}, "T").empty());
  // The address stands in XML, so &amp; must be turned back into a plain ampersand before it is
  // used.
  fake_.on(trading, {200, "<R><FullURL>https://i.ebayimg/x?a=1&amp;b=2</FullURL></R>", "text/xml"});
  // Thirty pictures are offered and 24 are hosted; the rest are left out without an error.
  std::vector<ebay_media::Image> thirty(30, {"bytes", "IMAGE/PNG"});
  auto urls = ebay_media::upload_images(thirty, "TOK");
  EXPECT_EQ(urls.size(), 24u);
  EXPECT_EQ(urls[0], "https://i.ebayimg/x?a=1&b=2");
  auto call = fake_.calls(trading).at(0);
  EXPECT_EQ(call.header("X-EBAY-API-CALL-NAME"), "UploadSiteHostedPictures");
  EXPECT_EQ(call.header("X-EBAY-API-COMPATIBILITY-LEVEL"), "1331");
  EXPECT_EQ(call.header("X-EBAY-API-IAF-TOKEN"), "TOK");
  ASSERT_EQ(call.files.size(), 2u);
  // The parts are recognised by name, so the test doesn't depend on whether the XML or the image
  // comes first.
  for (const auto& f : call.files) {
    if (f.name == "image") {
      EXPECT_EQ(f.filename, "photo.png");
      EXPECT_EQ(f.content_type, "image/png");
      EXPECT_EQ(f.content, "bytes");
    } else {
      EXPECT_EQ(f.name, "XML Payload");
      EXPECT_EQ(f.content_type, "text/xml");
      EXPECT_NE(f.content.find("<PictureName>item photo</PictureName><PictureSet>Supersize</PictureSet>"),
                std::string::npos);
    }
  }

  struct Case {
    Answer answer;
    std::string message;
  };
  // The HTTP status is checked first, so an address in a 500 reply doesn't count. In a 200 reply
  // empty elements are passed over, an element whose closing tag is cut off is not taken, and an
  // error text is shortened to 1,000 characters.
  for (const auto& k : std::vector<Case>{
           {{200, "<R><LongMessage>Bad pic</LongMessage></R>"}, "eBay sandbox photo upload failed: Bad pic"},
           {{200, "<R/>"}, "eBay sandbox photo upload failed (200): <R/>"},
           {{500, "<FullURL>u</FullURL>"}, "eBay sandbox photo upload failed (500): <FullURL>u</FullURL>"},
           {{200, "<R><FullURL></FullURL><LongMessage/><LongMessage>Too big</LongMessage></R>"},
            "eBay sandbox photo upload failed: Too big"},
           {{200, "<FullURL>u</FullURL"}, "eBay sandbox photo upload failed (200): <FullURL>u</FullURL"},
           // Most of a reply where a picture address or an error text belongs.
           {{200, "<R><FullURL>https://i/" + std::string(60'000, 'u') + "</FullURL></R>"},
            "eBay sandbox photo upload failed: the picture address in eBay's reply is longer than 2048 characters."},
           {{200, "<R><LongMessage>" + std::string(60'000, 'm') + "</LongMessage></R>"},
            "eBay sandbox photo upload failed: " + std::string(1000, 'm')}}) {
    fake_.then(trading, k.answer);
    try {
      ebay_media::upload_image("b", "", "TOK");
      ADD_FAILURE() << k.message;
    } catch (const ebay_media::MediaError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }

  // The longest address still taken; one nested as deep as a reply can
  // hold is found.
  const std::string longest = "https://i/" + std::string(2048 - 10, 'u');
  fake_.then(trading, {200, "<R><FullURL>" + longest + "</FullURL></R>"});
  EXPECT_EQ(ebay_media::upload_image("b", "", "TOK"), longest);
  std::string open, close;
  // Each level costs 11 characters, 7 to open and 4 to close, so 60,000 / 11 gives 5,454 levels.
  // The search for the address must cope with that depth.
  for (int i = 0; i < 60'000 / 11; ++i) open += "<a><b/>", close += "</a>";
  fake_.then(trading, {200, open + "<FullURL>https://i/deep</FullURL>" + close});
  EXPECT_EQ(ebay_media::upload_image("b", "", "TOK"), "https://i/deep");
  // A reply past what a picture's record can take is none to read: eBay's
  // failure, read no further.
  fake_.then(trading, {200, "<R><FullURL>https://i/x</FullURL>" + std::string(ebay_media::kMostReplyBytes, ' ') + "</R>"});
  try {
    ebay_media::upload_image("b", "", "TOK");
    ADD_FAILURE() << "a reply past the cap read";
  } catch (const ebay_common::ServiceCallError& e) {
    // The client's text has no full stop; the publish route answers the same words with one.
    EXPECT_STREQ(e.what(), "eBay sent a reply too large to read");
  }

  // From here on the same upload function goes to the Media API, because the environment is looked
  // up when it is called.
  setting("ebay_environment", "production");
  const std::string media = "POST /media/commerce/media/v1_beta/image/create_image_from_file";
  fake_.on(media, json({{"imageUrl", "https://i/p"}}, 201));
  EXPECT_EQ(ebay_media::upload_image("gif", "image/gif", "TOK"), "https://i/p");
  auto up = fake_.calls(media).at(0);
  EXPECT_EQ(up.header("Authorization"), "Bearer TOK");
  // A GIF is sent under the name photo.jpg but keeps its own content type; the PNG above was named
  // photo.png.
  EXPECT_EQ(up.files.at(0).filename, "photo.jpg");
  EXPECT_EQ(up.files.at(0).content_type, "image/gif");
  fake_.then(media, json({{"other", 1}}, 201));
  // The inner catch compares the text and throws the exception again, so that EXPECT_THROW can
  // also confirm its type and that something was thrown at all.
  EXPECT_THROW(
      {
        try {
          ebay_media::upload_image("x", "", "TOK");
        } catch (const ebay_media::MediaError& e) {
          EXPECT_EQ(std::string(e.what()), "eBay accepted the photo but returned no image URL.");
          throw;
        }
      },
      ebay_media::MediaError);
  fake_.then(media, {413, std::string(500, 'e')});
  try {
    ebay_media::upload_image("x", "", "TOK");
  } catch (const ebay_media::MediaError& e) {
    EXPECT_EQ(std::string(e.what()), "eBay photo upload failed (413): " + std::string(300, 'e'));
  }
  // The limit of 2048 characters holds for Media addresses too, with a message that names no
  // sandbox.
  fake_.then(media, json({{"imageUrl", "https://i/" + std::string(60'000, 'u')}}, 201));
  try {
    ebay_media::upload_image("x", "", "TOK");
    ADD_FAILURE() << "a long address taken";
  } catch (const ebay_media::MediaError& e) {
    EXPECT_STREQ(e.what(), "eBay photo upload failed: the picture address in eBay's reply is longer than 2048 characters.");
  }
}

}  // namespace
}  // namespace corvance::ebay_test
