// The listing draft store.
#include "api/routers/ebay.h"
#include "core/errors.h"
#include "db/repository/ebay_repo.h"
#include "fixtures.h"

namespace corvance::ebay_test {
namespace {

using DraftStore = EbayDb;

TEST_F(DraftStore, UpsertAppliesTheFieldRules) {
  auto it = item({.description = "Ring"});
  auto first = ebay_repo::upsert_draft(
      it.id,
      {{"title", nullptr},
       {"ebay_category", std::string(130, 'c')},
       {"condition", std::string(45, 'k')},
       {"item_specifics", nullptr},
       {"keywords", Json::array({"gold", "caf\xC3\xA9"})},
       {"suggested_price", 19.99},
       {"ignored", 1}},
      "claude-haiku-4-5");
  // Nulls don't reach the row here: a null title becomes empty text and null item_specifics
  // becomes "[]". The unknown key "ignored" causes no error.
  EXPECT_EQ(first.title, "");
  // Writer texts longer than their column are cut rather than lost.
  EXPECT_EQ(first.ebay_category, std::string(120, 'c'));
  EXPECT_EQ(first.condition, std::string(40, 'k'));
  EXPECT_EQ(first.item_specifics, "[]");
  EXPECT_EQ(first.keywords, "[\"gold\", \"caf\\u00e9\"]");
  EXPECT_EQ(first.suggested_price->to_plain(), "19.99");
  EXPECT_EQ(first.status, "draft");

  // A second draft: same row, a null price and an empty label keep theirs.
  auto second = ebay_repo::upsert_draft(it.id, {{"title", std::string(81, 'T')}, {"suggested_price", nullptr}}, "");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.title, std::string(80, 'T'));
  EXPECT_EQ(second.suggested_price->to_plain(), "19.99");
  EXPECT_EQ(second.ai_model, "claude-haiku-4-5");
  // A field that the second draft doesn't mention keeps its value.
  EXPECT_EQ(second.condition, first.condition);

  Json out = api::routers::ebay::serialize_listing(second);
  EXPECT_EQ(out["keywords"], Json({"gold", "caf\xC3\xA9"}));
  EXPECT_EQ(out["suggested_price"], 19.99);
  EXPECT_EQ(out["published_at"], nullptr);
  // Collects the member names as they come, because their order is part of the answer. Adding or
  // moving a field in serialize_listing means changing this list too.
  std::vector<std::string> names;
  for (const auto& [k, _] : out.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "item_id", "title", "ebay_category", "condition", "description",
                                             "item_specifics", "keywords", "suggested_price", "ai_model", "status",
                                             "ebay_item_id", "created_at", "updated_at", "published_at"}));

  // Zero is a price and must come back as 0, not as null.
  auto zero = ebay_repo::update_draft(first.id, {{"suggested_price", 0}});
  EXPECT_EQ(api::routers::ebay::serialize_listing(*zero)["suggested_price"], 0);
  {
    // Commits and closes in its own block, so that get_draft, reading through another session,
    // sees the broken text.
    db::Session s;
    s.exec("UPDATE ebay_listings SET keywords = 'not json' WHERE id = $1", first.id);
    s.commit();
  }
  // Keywords that don't parse are shown as an empty list, so one bad row can't make the listing
  // unreadable.
  EXPECT_EQ(api::routers::ebay::serialize_listing(*ebay_repo::get_draft(first.id))["keywords"],
            Json::array());
  EXPECT_EQ(ebay_repo::update_draft(first.id + 100, {{"title", "x"}}), std::nullopt);
  EXPECT_EQ(ebay_repo::get_by_item(it.id + 100), std::nullopt);
}

TEST_F(DraftStore, PublishListsTheItemAndANewDraftReturnsToDraft) {
  auto it = item({.description = "Ring", .ai_description = "old words"});
  auto draft = ebay_repo::upsert_draft(it.id, {{"title", "Ring"}, {"description", ""}}, "m");
  // Published without an eBay id: the draft and the item change status, but no eBay listing is
  // recorded.
  auto local = ebay_repo::publish(draft.id);
  EXPECT_EQ(local->status, "published");
  EXPECT_EQ(local->ebay_item_id, std::nullopt);
  EXPECT_EQ(stored_item(it.id).status, db::ItemStatus::listed_ebay);
  EXPECT_EQ(stored_item(it.id).ai_description, "old words");  // empty description leaves it

  ebay_repo::update_draft(draft.id, {{"description", "Fine ring"}});
  // Publishing again is allowed. It stores the eBay id and moves published_at forward.
  auto live = ebay_repo::publish(draft.id, nullptr, "110001");
  EXPECT_EQ(live->ebay_item_id, "110001");
  EXPECT_GT(*live->published_at, *local->published_at);
  // A description with text in it is copied to the item, replacing the old words.
  EXPECT_EQ(stored_item(it.id).ai_description, "Fine ring");

  auto again = ebay_repo::upsert_draft(it.id, {{"title", "Ring 2"}}, "m");
  // Only the status goes back. The eBay id and publishing time stay, so the row still points at
  // the listing made earlier.
  EXPECT_EQ(again.status, "draft");
  EXPECT_EQ(again.ebay_item_id, "110001");
  EXPECT_EQ(again.published_at, live->published_at);
  EXPECT_EQ(ebay_repo::publish(draft.id + 100), std::nullopt);
}

TEST_F(DraftStore, PublishLeavesCollateralHeldAndSoldGoodsAlone) {
  struct Case {
    db::ItemStatus status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {db::ItemStatus::in_loan, "This item is collateral on an open loan and can't be listed for sale."},
      {db::ItemStatus::police_hold, "This item is on a police hold and can't be listed for sale."},
      {db::ItemStatus::on_layaway, "This item is on layaway and can't be listed for sale."},
      {db::ItemStatus::sold, "This item has already been sold and can't be listed for sale."},
  };
  for (const auto& k : cases) {
    auto it = item({.description = "Ring", .status = k.status});
    // Drafting is allowed for goods in any of these states; only publishing is refused.
    auto draft = ebay_repo::upsert_draft(it.id, {{"title", "Ring"}, {"description", "words"}}, "m");
    try {
      ebay_repo::publish(draft.id, nullptr, "1");
      // Records the failure without leaving the test, so the remaining states are still tried.
      ADD_FAILURE() << k.message;
    } catch (const DomainError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
    // The refusal must leave both rows as they were, since a changed item status would lose the
    // loan, hold, layaway or sale.
    EXPECT_EQ(stored_item(it.id).status, k.status);
    EXPECT_EQ(ebay_repo::get_draft(draft.id)->status, "draft");
  }
}

}  // namespace
}  // namespace corvance::ebay_test
