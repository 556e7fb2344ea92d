// The selling set-up's options picked from a Sell API reply where it lies
// give, byte for byte, what reading the reply as a whole document and
// taking each record's id and name gave; a reply that is no JSON fails as
// it did.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "integrations/ebay/common.h"
#include "integrations/ebay/selling_options.h"

namespace corvance {
namespace {

using Json = nlohmann::ordered_json;

// The records as a whole document of the reply gives them.
std::string as_a_document(const std::string& reply) {
  const Json body = ebay_common::parse_body(reply);
  Json out = Json::array();
  if (body.is_object() && body.contains("fulfillmentPolicies") && body["fulfillmentPolicies"].is_array())
    for (const auto& p : body["fulfillmentPolicies"])
      out.push_back({{"id", ebay_common::text_of(p, "fulfillmentPolicyId")}, {"name", ebay_common::text_of(p, "name")}});
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string picked(const std::string& reply, std::uint64_t* held = nullptr) {
  ebay_options::HeldText out([held](std::uint64_t n) {
    if (held) *held += n;
  });
  out.append("[");
  ebay_options::append_options(reply, "fulfillmentPolicies", "fulfillmentPolicyId", out);
  out.append("]");
  return out.take();
}

TEST(SellingOptions, RecordsAreWhatTheWholeDocumentGives) {
  const std::string replies[] = {
      R"({"total":1,"fulfillmentPolicies":[{"name":"Ground","marketplaceId":"EBAY_US",)"
      R"("shippingOptions":[{"name":"not this","fulfillmentPolicyId":"nor this"}],"fulfillmentPolicyId":"6101"}]})",
      // Records of every shape: other values in their JSON form, absent or
      // null as nothing, a record that is no object as two empty texts.
      R"({"fulfillmentPolicies":[{"fulfillmentPolicyId":12,"name":null},{"name":"only a name"},5,"x",[1,[2]],{},)"
      R"({"fulfillmentPolicyId":1.5e3,"name":true},{"fulfillmentPolicyId":-7,"name":18446744073709551615},)"
      R"({"fulfillmentPolicyId":{"a":[1,{"b":"c\"d"}],"e":null,"f":[]},"name":["x",2.25,{}]}]})",
      // A member given twice: its last value, as a document keeps it.
      R"({"fulfillmentPolicies":[{"fulfillmentPolicyId":"A","name":"n1","fulfillmentPolicyId":"B","name":"n2"}]})",
      R"({"fulfillmentPolicies":[{"fulfillmentPolicyId":"A"}],"total":2,"fulfillmentPolicies":[{"fulfillmentPolicyId":"B"}]})",
      R"({"fulfillmentPolicies":[{"fulfillmentPolicyId":"A"}],"fulfillmentPolicies":{"fulfillmentPolicyId":"B"}})",
      R"({"fulfillmentPolicies":[{"fulfillmentPolicyId":"A"}],"fulfillmentPolicies":null})",
      // The list only at the top.
      R"({"other":{"fulfillmentPolicies":[{"fulfillmentPolicyId":"X"}]},"fulfillmentPolicies":[]})",
      // Text as a document writes it again.
      R"({"fulfillmentPolicies":[{"fulfillmentPolicyId":"\u00e9\u0001\n\t\"q\"\\ \ud83d\ude00","name":"Ünï /"}]})",
      // No object, or nothing at all.
      "[1,2]", R"("text")", "null", "", "  {}  ", "\xEF\xBB\xBF{\"fulfillmentPolicies\":[{\"name\":\"bom\"}]}",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(picked(reply), as_a_document(reply));
  }
}

TEST(SellingOptions, AReplyThatIsNoJsonFailsAsTheDocumentDid) {
  const std::string replies[] = {"<html></html>", R"({"fulfillmentPolicies":[]} trailing)",
                                 R"({"fulfillmentPolicies":[{"name":"\xFF"}]})",
                                 R"({"fulfillmentPolicies":[{"name":1e400}]})",
                                 R"({"total":1e999,"fulfillmentPolicies":[]})",
                                 std::string(10000, '[') + std::string(10000, ']'), R"({"a":)"};
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply.substr(0, 60));
    std::string expected;
    try {
      as_a_document(reply);
    } catch (const ebay_common::ReplyError& e) {
      expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    try {
      picked(reply);
      ADD_FAILURE() << "picked";
    } catch (const ebay_common::ReplyError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// What the answer keeps is asked for before it grows: at least the block
// it comes to, never many times it.
TEST(SellingOptions, TheAnswerAsksForEachGrowth) {
  std::string reply = R"({"fulfillmentPolicies":[)";
  for (int i = 0; i < 20000; ++i)
    reply += (i ? "," : "") + std::string(R"({"fulfillmentPolicyId":")") + std::to_string(i) +
             R"(","name":"Ground shipping, two to five days","description":"not kept"})";
  reply += "]}";
  std::uint64_t held = 0;
  const std::string answer = picked(reply, &held);
  EXPECT_EQ(answer, as_a_document(reply));
  EXPECT_GE(held, answer.size());
  EXPECT_LE(held, 4 * answer.size());
}

}  // namespace
}  // namespace corvance
