// The LeadsOnline client: element builders against small fixtures, the
// envelope and headers on the wire, and how each kind of reply is read.
#include <gtest/gtest.h>

#include <atomic>

#include "fixtures.h"
#include "integrations/leads/soap_client.h"

namespace corvance::leads_test {
namespace {

namespace sc = soap_client;

// Only &, < and > are replaced, while quotes pass through, so the result fits element text and not
// a quoted attribute value. Escaping is not idempotent: "&amp;" comes out as "&amp;amp;", so a
// value must go through esc exactly once.
TEST(LeadsXml, EscapesMarkupAndDropsCharactersXmlCannotCarry) {
  // The control character literals are split because a hex escape takes in each hex digit that
  // follows: "\x01b" would be one escape, not \x01 and b. The explicit lengths keep NUL characters
  // in the input. Length 8 covers the seven characters plus the literal's own terminator, which
  // must be dropped as well to leave "abcd".
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, ""},
      {"A&B <x> \"q\" 'a'", "A&amp;B &lt;x&gt; \"q\" 'a'"},
      {"&amp;", "&amp;amp;"},
      {std::string("a\x01" "b\x0b" "c\x1f" "d", 8), "abcd"},
      {std::string("nul\0end", 7), "nulend"},
      {"tab\there\nline\r", "tab\there\nline\r"},
      {"Zoë", "Zoë"},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::esc(c.in), c.out) << c.out;
}

// The whole category is matched after trimming and without regard to case, so " JEWELRY " is
// found. The plural "Firearms" maps to "Firearm", yet the singular "firearm" falls through to
// "Other", like a missing or unknown category.
TEST(LeadsXml, ItemTypeOfCategory) {
  struct Case {
    std::optional<std::string> category;
    std::string type;
  } cases[] = {{" JEWELRY ", "Jewelry"}, {"Firearms", "Firearm"}, {"firearm", "Other"},
               {"", "Other"},           {std::nullopt, "Other"}, {"watches", "Other"}};
  for (const auto& c : cases) EXPECT_EQ(sc::item_type_for_category(c.category), c.type) << c.type;
}

TEST(LeadsXml, CustomerElement) {
  // A default customer shows which elements are written even when empty. Name, address2, the
  // second ID, sex, images and the extra block appear only when they have a value.
  EXPECT_EQ(sc::customer_xml({}),
            "<customer><address1></address1><city></city><state></state><postalCode></postalCode>"
            "<phone></phone><idType></idType><idNumber></idNumber><dob></dob><weight>0</weight>"
            "<height>0</height></customer>");
  // Weight and height are cut toward zero: 72.9 gives 72 where rounding would give 73, and -3.5
  // gives -3 where a floor would give -4. Text fields are escaped here, but image strings are
  // inserted as finished XML.
  EXPECT_EQ(sc::customer_xml({.name = "Ann Lee",
                              .fname = "Ann",
                              .lname = "Lee",
                              .address1 = "1 <Main>",
                              .address2 = "Apt 2",
                              .id_type2 = "SSN",
                              .id_number2 = "9",
                              .weight = 72.9,
                              .height = -3.5,
                              .sex = "F",
                              .images = {"<Image>a</Image>"},
                              .extra = sc::PropertyValues{{"K", "v"}}}),
            "<customer><name>Ann Lee</name><fname>Ann</fname><lname>Lee</lname>"
            "<address1>1 &lt;Main&gt;</address1><address2>Apt 2</address2><city></city><state></state>"
            "<postalCode></postalCode><phone></phone><idType></idType><idNumber></idNumber>"
            "<idType2>SSN</idType2><idNumber2>9</idNumber2><dob></dob><weight>72</weight>"
            "<height>-3</height><sex>F</sex><images><Image>a</Image></images>"
            "<extraCustomer><PropertyValue><Name>K</Name><Value>v</Value></PropertyValue></extraCustomer>"
            "</customer>");
  // An empty image list writes no images element.
  EXPECT_EQ(sc::customer_xml({.images = {}}).find("<images>"), std::string::npos);
}

TEST(LeadsXml, ItemElement) {
  // Description, amount, itemType and isVoid are present even for a default item, with 0.00, Other
  // and false filled in.
  EXPECT_EQ(sc::item_xml({}),
            "<Item><description></description><amount>0.00</amount><itemType>Other</itemType>"
            "<isVoid>false</isVoid></Item>");
  // The comparison is of the whole string, so it also fixes the element order; moving a field in
  // the builder fails here even if its value is right.
  EXPECT_EQ(sc::item_xml({.make = "Acme",
                          .model = "X1",
                          .serial_number = "SN&1",
                          .description = "Drill",
                          .amount = Decimal("12.5"),
                          .item_type = "Other",
                          .item_status = "Buy",
                          .is_void = true,
                          .employee = "Cy Clerk"}),
            "<Item><make>Acme</make><model>X1</model><serialNumber>SN&amp;1</serialNumber>"
            "<description>Drill</description><amount>12.50</amount><itemType>Other</itemType>"
            "<itemStatus>Buy</itemStatus><isVoid>true</isVoid><employee>Cy Clerk</employee></Item>");
  // Amounts carry exactly two decimals, with no grouping and no exponent: 7 is padded to 7.00 and
  // 1234567.891 is shortened to 1234567.89.
  for (auto [amount, text] : {std::pair{"7", "7.00"}, {"-1.5", "-1.50"}, {"1234567.891", "1234567.89"}})
    EXPECT_NE(sc::item_xml({.amount = Decimal(amount)}).find(std::string("<amount>") + text + "</amount>"),
              std::string::npos)
        << text;
}

TEST(LeadsXml, TicketKeyImageAndProperties) {
  // Key, customer and items are inserted as they stand, so the caller must pass finished XML. The
  // items element stays even when the list is empty.
  EXPECT_EQ(sc::ticket_xml({.key = "<key/>", .customer = "<customer/>", .items = {}}),
            "<ticket><key/><customer/><items></items><isVoid>false</isVoid></ticket>");
  // The redeem date goes between the key and the customer, and the extra block comes last, after
  // isVoid.
  EXPECT_EQ(sc::ticket_xml({.key = "K",
                            .customer = "C",
                            .items = {"I1", "I2"},
                            .redeem_by_date = "03/05/2026",
                            .extra = sc::PropertyValues{{"A", "1"}}}),
            "<ticket>K<redeemByDate>03/05/2026</redeemByDate>C<items>I1I2</items><isVoid>false</isVoid>"
            "<extraTicket><PropertyValue><Name>A</Name><Value>1</Value></PropertyValue></extraTicket>"
            "</ticket>");
  // The plain values are escaped at this level, which is why ticket_xml can take the finished key
  // without escaping it again.
  EXPECT_EQ(sc::ticket_key_xml("Buy", "T<1>", "01/02/2026 14:07"),
            "<key><ticketType>Buy</ticketType><ticketnumber>T&lt;1&gt;</ticketnumber>"
            "<ticketDateTime>01/02/2026 14:07</ticketDateTime></key>");
  // A payload of 5000 characters shows that long image data is neither shortened nor broken into
  // lines.
  const std::string b64(5000, 'Q');
  EXPECT_EQ(sc::image_xml("CustomerID", "Png", b64),
            "<Image><imageCategory>CustomerID</imageCategory><imageType>Png</imageType><imageData>" +
                b64 + "</imageData></Image>");

  EXPECT_EQ(sc::_property_values_xml("extraItem", std::nullopt), "");
  // When no property has a value left, the wrapper element goes too, so no empty extraItem is
  // written.
  EXPECT_EQ(sc::_property_values_xml("extraItem", sc::PropertyValues{{"A", std::nullopt}, {"B", ""}}), "");
  // Only missing and empty values are dropped. "0", a single space and "false" are real values and
  // stay, and the order given is kept: Z comes before A&.
  EXPECT_EQ(sc::_property_values_xml("extraItem",
                                     sc::PropertyValues{{"Z", "0"}, {"gone", ""}, {"A&", " "}, {"F", "false"}}),
            "<extraItem><PropertyValue><Name>Z</Name><Value>0</Value></PropertyValue>"
            "<PropertyValue><Name>A&amp;</Name><Value> </Value></PropertyValue>"
            "<PropertyValue><Name>F</Name><Value>false</Value></PropertyValue></extraItem>");
}

// ---- on the wire

class LeadsWire : public ::testing::Test {
 protected:
  // Must stay declared before creds_, whose initializer calls fake_.url(); members are initialized
  // in declaration order.
  FakeLeads fake_;
  // The password holds an & on purpose, so that its plain and its escaped form differ and both can
  // be looked for.
  sc::LeadsCreds creds_{"S1", "api-user", "pw&1", "sandbox", fake_.url()};
};

// Requests are looked up by their position in the order sent: 0 is the login check, 1 to 3 the
// submissions and 4 to 6 the Do-Not-Buy queries. A call added in between shifts each later index.
TEST_F(LeadsWire, EnvelopeHeadersAndEachOperationsElements) {
  fake_.answer(accepted());
  // An ASSERT, because the first recorded request is read right after it.
  ASSERT_EQ(sc::check_login(creds_, 5)["ok"], true);
  auto got = fake_.received().at(0);
  EXPECT_EQ(got.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
            "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body><CheckLogin "
            "xmlns=\"https://www.leadsonline.com/\"><ApiVersion xsi:nil=\"true\" />" +
                kLogin + "</CheckLogin></soap:Body></soap:Envelope>");
  // The double quotes are part of the SOAPAction header value, around the namespace followed by
  // the operation name.
  EXPECT_EQ(got.soap_action, "\"https://www.leadsonline.com/CheckLogin\"");
  EXPECT_EQ(got.content_type, "text/xml; charset=utf-8");

  // The ticket is sent unchanged: "&amp;" is not escaped a second time, and nothing checks that
  // the text is well formed.
  sc::submit_transaction("<ticket>as is &amp; unchecked</ticket>", creds_, 5);
  EXPECT_EQ(fake_.inner(1), kLogin + "<ticket>as is &amp; unchecked</ticket>");
  EXPECT_EQ(fake_.received().at(1).soap_action, "\"https://www.leadsonline.com/SubmitTransaction\"");

  sc::set_no_transaction_day("01/31/2025", creds_, 5);
  // Each operation has its own element order: here the date precedes the login, while in
  // SubmitTransaction the login precedes the ticket.
  EXPECT_EQ(fake_.inner(2), "<TransactionDate>01/31/2025</TransactionDate>" + kLogin);

  sc::upload_image({.ticket_type = "Pawn",
                    .ticket_number = "42",
                    .ticket_datetime = "01/02/2026 14:07",
                    .category = "CustomerID",
                    .image_type = "Jpeg",
                    .b64_data = "QUJD"},
                   creds_, 5);
  // The image and key have the same children as in image_xml and ticket_key_xml, but are wrapped
  // in img and ticketKey. With no item index given, -1 is sent.
  EXPECT_EQ(fake_.inner(3),
            "<img><imageCategory>CustomerID</imageCategory><imageType>Jpeg</imageType><imageData>QUJD"
            "</imageData></img><itemIndex>-1</itemIndex>" +
                kLogin +
                "<ticketKey><ticketType>Pawn</ticketType><ticketnumber>42</ticketnumber>"
                "<ticketDateTime>01/02/2026 14:07</ticketDateTime></ticketKey>");

  // Do-Not-Buy: always BirthDate, ID, Name, login; empty values left out.
  fake_.answer({200, soap_reply("<CheckDoNotBuy2Response/>")});
  sc::check_do_not_buy2("A&B", "Ann Lee", "03/07/1980", creds_, 5);
  sc::check_do_not_buy2("D1", std::nullopt, std::nullopt, creds_, 5);
  // An empty birth date is treated like a missing one, so request 6 carries only the name and the
  // login.
  sc::check_do_not_buy2(std::nullopt, "Ann", "", creds_, 5);
  EXPECT_EQ(fake_.inner(4),
            "<BirthDate>03/07/1980</BirthDate><ID>A&amp;B</ID><Name>Ann Lee</Name>" + kLogin);
  EXPECT_EQ(fake_.inner(5), "<ID>D1</ID>" + kLogin);
  EXPECT_EQ(fake_.inner(6), "<Name>Ann</Name>" + kLogin);
}

TEST_F(LeadsWire, RepliesAreSortedIntoSuccessRefusalAndFailure) {
  // Longer than the 300 characters that an error message quotes: the 503 case expects "<html>"
  // plus 294 x's, while raw still holds the full body.
  const std::string html = "<html>" + std::string(1000, 'x') + "</html>";
  // The cases fix the precedence. Fault text that is not blank decides first, whatever the HTTP
  // status. Otherwise the last errorCode counts, so 5 followed by 0 is a success. Element names
  // match without their prefix. A body that merely contains the word faultstring but does not
  // parse is reported by its HTTP status.
  struct Case {
    const char* what;
    Answer answer;
    bool ok;
    // JSON null stands for a reply without a readable number, which keeps it apart from a real
    // code 0.
    Json error_code;
    std::string error;  // "" when no error key is expected
  } cases[] = {
      {"accepted with a text", response(0, " noted "), true, 0, ""},
      {"refused", response(5, "Bad store"), false, 5, "errorCode 5: Bad store"},
      {"code not a number", {200, soap_reply("<r><errorCode>x</errorCode></r>")}, false, nullptr,
       "errorCode None: "},
      {"no code", {200, soap_reply("<r/>")}, false, nullptr, "errorCode None: "},
      {"last code wins", {200, soap_reply("<a><errorCode>5</errorCode></a><b><errorCode>0</errorCode></b>")},
       true, 0, ""},
      {"prefixed code", {200, soap_reply("<p:r xmlns:p=\"urn:x\"><p:errorCode>0</p:errorCode></p:r>")}, true,
       0, ""},
      {"blank fault text is no fault", {200, soap_reply("<faultstring>  </faultstring><errorCode>0</errorCode>")},
       true, 0, ""},
      {"fault", fault("  Bad login  "), false, nullptr, "Bad login"},
      {"fault with status 200", fault("Server busy", 200), false, nullptr, "Server busy"},
      {"html error page", {503, html}, false, nullptr, "HTTP 503: " + html.substr(0, 300)},
      {"faultstring but no XML", {500, "faultstring <<"}, false, nullptr, "HTTP 500: faultstring <<"},
      {"empty body", {200, ""}, false, nullptr, "Malformed XML response: "},
  };
  for (const auto& c : cases) {
    fake_.answer(c.answer);
    Json r = sc::check_login(creds_, 5);
    EXPECT_EQ(r["ok"], c.ok) << c.what;
    EXPECT_EQ(r["error_code"], c.error_code) << c.what;
    // The body comes back unchanged because none of these replies contains the password, which
    // would be masked.
    EXPECT_EQ(r["raw"], c.answer.body) << c.what;
    if (c.error.empty()) {
      // On success the key is absent, not empty, so callers can test for its presence.
      EXPECT_FALSE(r.contains("error")) << c.what;
    } else if (c.error.back() == ' ') {
      // An expected text ending in a space is compared as a prefix only, leaving the remaining
      // detail, such as the parser's message, open.
      EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << c.what << ": " << r["error"];
    } else {
      EXPECT_EQ(r["error"], c.error) << c.what;
    }
  }
  // Passes whether error_response is absent or empty, since value() falls back to "".
  EXPECT_EQ(sc::check_login(creds_, 5).value("error_response", ""), "");
  fake_.answer(response(0, " noted "));
  // The service's text is handed on, trimmed, even when the code is 0.
  EXPECT_EQ(sc::check_login(creds_, 5)["error_response"], "noted");

  fake_.answer(hang());
  // A call that gets no answer within its limit returns a failure object with an empty raw instead
  // of throwing.
  Json slow = sc::check_login(creds_, 0.3);
  EXPECT_EQ(slow["ok"], false);
  EXPECT_EQ(slow["raw"], "");
  EXPECT_FALSE(slow["error"].get<std::string>().empty());
}

TEST_F(LeadsWire, IncompleteCredentialsSendNothing) {
  // Each entry blanks one of store ID, username and password. The endpoint still points at the
  // fake server, so a request sent by mistake would be counted.
  for (auto bad : {sc::LeadsCreds{"", "u", "p", "sandbox", fake_.url()},
                   sc::LeadsCreds{"S", "", "p", "sandbox", fake_.url()},
                   sc::LeadsCreds{"S", "u", "", "sandbox", fake_.url()}}) {
    // Compared as a whole object, so a skipped call must not gain further keys such as error_code.
    const Json skipped{{"ok", false},
                       {"skipped", true},
                       {"error", "LeadsOnline not configured (store ID / API username / password)."},
                       {"raw", ""}};
    EXPECT_EQ(sc::check_login(bad, 5), skipped);
    EXPECT_EQ(sc::submit_transaction("<ticket/>", bad, 5), skipped);
    EXPECT_EQ(sc::set_no_transaction_day("01/01/2025", bad, 5), skipped);
    EXPECT_EQ(sc::upload_image({}, bad, 5), skipped);
    // The Do-Not-Buy result has a shorter message and an empty matches array in place of raw, so
    // callers can loop over matches without checking first.
    EXPECT_EQ(sc::check_do_not_buy2("D1", "Ann", "01/01/1980", bad, 5),
              (Json{{"ok", false},
                    {"skipped", true},
                    {"error", "LeadsOnline not configured."},
                    {"matches", Json::array()}}));
  }
  // Three sets of credentials times five operations make fifteen calls, and none may reach the
  // server.
  EXPECT_EQ(fake_.calls(), 0u);
}

TEST_F(LeadsWire, DoNotBuyRecordsAreReadFromTheReply) {
  fake_.answer({200, soap_reply(
                         "<CheckDoNotBuy2Response xmlns=\"https://www.leadsonline.com/\"><CheckDoNotBuy2Result>"
                         "<errorCode>7</errorCode>"
                         "<DoNotBuyInfo><Name> Ann Lee </Name><Agency>APD</Agency><Note/>"
                         "<Case xsi:nil=\"true\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/>"
                         "<Agency>Travis SO</Agency><Detail>top<deep>skipped</deep>tail</Detail></DoNotBuyInfo>"
                         "<x:DoNotBuyInfo xmlns:x=\"urn:x\"><x:ID>D1</x:ID><x:Blank>   </x:Blank></x:DoNotBuyInfo>"
                         "</CheckDoNotBuy2Result></CheckDoNotBuy2Response>")});
  Json r = sc::check_do_not_buy2("D1", std::nullopt, std::nullopt, creds_, 5);
  // A non-zero errorCode is not looked at: the records are what counts.
  EXPECT_EQ(r["ok"], true);
  // Traced from the reply: the second Agency replaces the first, empty, nil and blank elements
  // become "", and Detail keeps only the text before its first child. The x: prefix is dropped
  // from both record and field names.
  EXPECT_EQ(r["matches"],
            Json::parse(R"([{"Name":"Ann Lee","Agency":"Travis SO","Note":"","Case":"","Detail":"top"},
                            {"ID":"D1","Blank":""}])"));
  EXPECT_FALSE(r["raw"].get<std::string>().empty());

  fake_.answer({200, soap_reply("<CheckDoNotBuy2Response/>")});
  r = sc::check_do_not_buy2("D1", std::nullopt, std::nullopt, creds_, 5);
  // No records is still a success; only ok tells "nobody found" from a failed query.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["matches"], Json::array());

  fake_.answer(fault("Invalid login"));
  // A failed query returns exactly these three keys, without raw.
  EXPECT_EQ(sc::check_do_not_buy2("D1", std::nullopt, std::nullopt, creds_, 5),
            (Json{{"ok", false}, {"error", "Invalid login"}, {"matches", Json::array()}}));

  fake_.answer(hang());
  r = sc::check_do_not_buy2("D1", std::nullopt, std::nullopt, creds_, 0.3);
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_FALSE(r.contains("raw"));
}

TEST_F(LeadsWire, APasswordEchoedByTheServiceIsMasked) {
  // The password comes back in three kinds of reply: a fault, a plain 401 body and a refusal with
  // a code. Parsing turns the XML form "pw&amp;1" into "pw&1", so error can hold one form while
  // raw holds the other, and both must be masked.
  for (const Answer& a : {fault("Login pw&amp;1 refused"), Answer{401, "bad password pw&1"},
                          response(3, "Wrong password pw&amp;1")}) {
    fake_.answer(a);
    Json r = sc::check_login(creds_, 5);
    // Dumping the whole result searches all its fields at once, including ones added later.
    const std::string text = r.dump();
    EXPECT_EQ(text.find("pw&1"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw&amp;1"), std::string::npos) << text;
    // The stars show that the text was kept and masked, not merely left out.
    EXPECT_NE(text.find("********"), std::string::npos) << text;
  }
}

TEST_F(LeadsWire, RedirectsAreNotFollowed) {
  testing::LoopbackServer elsewhere;
  // Atomic because the handler may run on a server thread while the test reads the count.
  std::atomic<int> hits{0};
  // Answers with an acceptance, so a client that followed the redirect would report ok and fail
  // the test.
  elsewhere.http.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(accepted().body, "text/xml");
  });
  elsewhere.start();
  testing::LoopbackServer redirector;
  redirector.http.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    // Status 307 asks the client to repeat the same method and body, so following it would send
    // the login to another address.
    res.status = 307;
    res.set_header("Location", elsewhere.url("/ticketWS.asmx"));
  });
  redirector.start();
  creds_.endpoint = redirector.url("/ticketWS.asmx");
  Json r = sc::check_login(creds_, 5);
  EXPECT_EQ(r["ok"], false);
  // The redirect is the failure, named with its status and target.
  EXPECT_EQ(r["error"], "HTTP 307: LeadsOnline redirected the request to " + elsewhere.url("/ticketWS.asmx") +
                            " instead of answering it.");
  EXPECT_EQ(hits, 0);
}

// ---- connection values

class LeadsCredsDb : public LeadsDb {};

TEST_F(LeadsCredsDb, ResolvedFromArgumentsThenSavedValues) {
  // Saved with spaces around it to show that stored values are trimmed as well.
  setting("leads_api_username", " saved-user ");
  struct Case {
    // Blank overrides differ by field: a username of spaces falls back to the saved one, but a
    // store ID of spaces yields an empty ID. The environment is trimmed and lowercased, and the
    // unknown "staging" ends up as sandbox.
    sc::CredOverrides given;
    std::string store_id, username, environment;
  } cases[] = {
      {{}, "S1", "saved-user", "sandbox"},
      {{.environment = " Production "}, "S1", "saved-user", "production"},
      {{.environment = "staging"}, "S1", "saved-user", "sandbox"},
      {{.store_id = "12345", .username = "   "}, "12345", "saved-user", "sandbox"},
      {{.store_id = "   "}, "", "saved-user", "sandbox"},
  };
  for (const auto& c : cases) {
    auto creds = sc::resolve_creds(c.given);
    EXPECT_EQ(creds.store_id, c.store_id);
    EXPECT_EQ(creds.username, c.username);
    EXPECT_EQ(creds.password, "pw&1");
    EXPECT_EQ(creds.environment, c.environment);
    // The endpoint follows the environment after it is resolved, not the text that was passed in.
    EXPECT_EQ(creds.endpoint, sc::endpoint_for(c.environment));
  }
  // The blank store ID does not fall back to S1, so these credentials count as not configured.
  EXPECT_FALSE(sc::is_configured(sc::resolve_creds({.store_id = "   "})));
  EXPECT_TRUE(sc::is_configured());
  EXPECT_EQ(sc::endpoint_for("sandbox"), fake_.url());

  testing::ScopedEnv no_store("LEADS_STORE_ID", nullptr);
  unconfigure();
  // The same call returned true above, so the answer is worked out anew each time and not
  // remembered.
  EXPECT_FALSE(sc::is_configured());
}

}  // namespace
}  // namespace corvance::leads_test
