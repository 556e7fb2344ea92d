/*
 * Checks how a tender value is read: absent, null and empty values mean cash, exact names are
 * taken, and the other values tried throw a 400 that quotes them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/tender.h"
#include "core/errors.h"

namespace corvance {
namespace {

using db::TenderType;
using J = nlohmann::ordered_json;

TEST(Tender, Accepted) {
  EXPECT_EQ(tender::coerce_tender(std::nullopt), TenderType::cash);
  EXPECT_EQ(tender::coerce_tender(J(nullptr)), TenderType::cash);
  EXPECT_EQ(tender::coerce_tender(static_cast<const J*>(nullptr)), TenderType::cash);
  EXPECT_EQ(tender::coerce_tender(""), TenderType::cash);
  EXPECT_EQ(tender::coerce_tender("card"), TenderType::card);
  EXPECT_EQ(tender::coerce_tender(J("store_credit")), TenderType::store_credit);
  EXPECT_EQ(tender::coerce_tender(TenderType::check), TenderType::check);
}

TEST(Tender, RefusedWithTheValueAsSent) {
  // Names are matched exactly, with no trimming or case folding, so a lone space is refused
  // although an empty text means cash.
  J cases[] = {"Cash", "CARD", "Store_Credit", " cash", "cash ", " ", "store credit", "credit", 1, true};
  // The number 1 is shown as 1, and a JSON true as True with a capital.
  const char* shown[] = {"Cash", "CARD", "Store_Credit", " cash", "cash ", " ", "store credit", "credit", "1", "True"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    try {
      tender::coerce_tender(cases[i]);
      ADD_FAILURE() << cases[i];
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(std::string(e.what()), std::string("Invalid tender type: ") + shown[i]);
    }
  }
}

}  // namespace
}  // namespace corvance
