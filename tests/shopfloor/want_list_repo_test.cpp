// Want-list records: keywords, creation, listing, status and stock matching.
#include "db/repository/want_list_repo.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "shopfloor/fixtures.h"

namespace corvance {
namespace {

namespace wl = want_list_repo;
using db::ItemCategory;
using db::ItemStatus;
using Words = std::vector<std::string>;

// Exercises the want-list repository directly, without HTTP. This first test needs no database: it
// pins how a description is cut into keywords, the rule on which the matching tests further down
// depend. The others create wants and stock through the fixture's helpers and compare ids, mostly
// in newest-first order. Together they fix what is trimmed, which timestamps move and which items
// count as a match.
TEST(WantListKeywords, Rule) {
  struct Case {
    std::optional<std::string> text;
    Words words;
  };
  // Words are split at white space, lower-cased and stripped of edge punctuation, then dropped
  // when shorter than three characters or too common, such as "new" and "any". So "20" and "in."
  // go while "14k" stays. Punctuation inside a word survives, as in "14k/18k", and "!" is not
  // stripped even at the end, which makes "gold" and "gold!" two different words.
  const Case cases[] = {
      {"Men's gold chain, 14k - 20 in.", {"men's", "gold", "chain", "14k"}},
      {"A new guitar amp or any bass", {"guitar", "amp", "bass"}},
      {"The new one", {"one"}},
      {"14k/18k gold", {"14k/18k", "gold"}},
      {"Gold, gold!", {"gold", "gold!"}},
      {"(Rolex)-/ ((.))", {"rolex"}},
      {"TV", {}},
      {"a new TV", {}},
      {"", {}},
      {std::nullopt, {}},
      // Non-breaking and ideographic spaces split words; lower-casing is Unicode's.
      {"\u00C9CRAN\u00A0T\u00C9L\u00C9\u3000\u0130ST",
       {"\u00e9cran", "t\u00e9l\u00e9", "i\u0307st"}},
  };
  for (const auto& c : cases) {
    // The view borrows the text held by the case, which outlives the call. A case without text is
    // passed on as absent, not as an empty string.
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    EXPECT_EQ(wl::_keywords(text), c.words) << c.text.value_or("(none)");
  }
}

// Adds helpers that hide the customer every want needs and reduce items to their ids, so that
// expectations can be written as id lists.
class WantListRepo : public shopfloor_test::ShopfloorDb {
 protected:
  // The customer is inserted on first use and then reused, so all wants made by want() in one test
  // belong to the same person.
  long long customer_id() {
    if (!customer_) customer_ = customer({.first_name = "Cy", .last_name = "Buyer"}).id;
    return *customer_;
  }
  db::WantListEntry want(std::string description, std::optional<ItemCategory> category = {},
                         std::optional<Decimal> max_price = {}) {
    return wl::create({.customer_id = customer_id(),
                       .description = std::move(description),
                       .category = category,
                       .max_price = max_price});
  }
  // Keeps the order in which the matches come back, since the tests check order as well as
  // membership. The default limit of 5 cuts longer results, so tests expecting more pass their
  // own.
  std::vector<long long> matched(const db::WantListEntry& e, int limit = 5) {
    db::Session s;
    std::vector<long long> ids;
    for (const auto& i : wl::matches(e, s, limit)) ids.push_back(i.id);
    return ids;
  }
  // Category and price stay null unless given, which the filters treat differently from any value.
  // The price is passed as text so that a cent above a limit is exact.
  long long stock(std::string description, std::optional<ItemCategory> category = {},
                  std::optional<std::string> price = {},
                  ItemStatus status = ItemStatus::available) {
    db::Item row{.description = std::move(description), .category = category};
    if (price) row.asking_price = Decimal(*price);
    row.status = status;
    return item(std::move(row)).id;
  }

 private:
  std::optional<long long> customer_;
};

TEST_F(WantListRepo, CreateTrimsAndRereads) {
  auto e = wl::create({.customer_id = customer_id(),
                       .description = "  Gold chain \t",
                       .category = ItemCategory::jewelry,
                       .max_price = Decimal::from_double(19.99),
                       .notes = " as given ",
                       .employee_id = std::nullopt});
  EXPECT_GT(e.id, 0);
  // 36 is the length of a UUID written out: 32 hex digits and 4 hyphens.
  EXPECT_EQ(e.global_id.size(), 36u);
  EXPECT_EQ(e.description, "Gold chain");
  EXPECT_EQ(e.status, "open");
  // A double cannot hold 19.99 exactly, so this checks that the price comes back as a clean
  // two-place decimal.
  EXPECT_EQ(e.max_price->to_plain(), "19.99");
  // Only the description is trimmed; notes are kept as given.
  EXPECT_EQ(e.notes, " as given ");
  EXPECT_TRUE(e.created_at);
  EXPECT_FALSE(e.fulfilled_at);
  EXPECT_FALSE(e.last_notified_at);

  try {
    // The non-breaking space counts as blank too, so nothing is left after trimming.
    wl::create({.customer_id = customer_id(), .description = " \u00A0 "});
    // Reached only if create did not throw. Any exception other than a DomainError escapes the
    // catch and fails the test as well.
    FAIL();
  } catch (const DomainError& err) {
    EXPECT_STREQ(err.what(), "Describe what the customer is looking for.");
  }
  // One row, from the first create: the refused one stored nothing.
  EXPECT_EQ(count("SELECT count(*) FROM want_list_entries"), 1);
}

TEST_F(WantListRepo, ListFiltersByStatusAndCustomer) {
  auto a = want("gold chain");
  auto b = want("guitar");
  auto other = customer({.first_name = "Di", .last_name = "Other"});
  auto c = wl::create({.customer_id = other.id, .description = "drill"});
  wl::set_status(b.id, wl::CANCELLED);

  auto ids = [](const std::vector<db::WantListEntry>& rows) {
    std::vector<long long> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(wl::list_entries()), (std::vector<long long>{c.id, b.id, a.id}));
  // An empty status works like none at all and lists every status.
  EXPECT_EQ(ids(wl::list_entries("")), (std::vector<long long>{c.id, b.id, a.id}));
  EXPECT_EQ(ids(wl::list_entries("open")), (std::vector<long long>{c.id, a.id}));
  // The status is compared with its case, and a value that fits nothing gives an empty list, not
  // an error.
  EXPECT_TRUE(wl::list_entries("Open").empty());
  EXPECT_EQ(ids(wl::list_entries(std::nullopt, other.id)), (std::vector<long long>{c.id}));
}

TEST_F(WantListRepo, StatusAndNotificationStamps) {
  auto e = want("gold chain");
  auto first = wl::set_status(e.id, wl::FULFILLED);
  ASSERT_TRUE(first && first->fulfilled_at);
  auto second = wl::set_status(e.id, wl::FULFILLED);
  // Fulfilling an entry again stamps it anew, so the second time must be strictly later.
  EXPECT_GT(*second->fulfilled_at, *first->fulfilled_at);
  auto reopened = wl::set_status(e.id, wl::OPEN);
  EXPECT_EQ(reopened->status, "open");
  // Reopening changes the status but leaves the last fulfilled time in place, so that time alone
  // does not show that an entry is fulfilled.
  EXPECT_EQ(reopened->fulfilled_at, second->fulfilled_at);

  // An unknown id gives an empty result here and is silently ignored by mark_notified; neither
  // throws.
  EXPECT_FALSE(wl::set_status(9999, wl::OPEN));
  EXPECT_NO_THROW(wl::mark_notified(9999));

  wl::mark_notified(e.id);
  auto listed = wl::list_entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].last_notified_at);
  EXPECT_EQ(listed[0].status, "open");
}

TEST_F(WantListRepo, MatchingNeedsEveryKeywordInTheSearchedFields) {
  long long chain = stock("14K Gold Chain 20in", ItemCategory::jewelry);
  // Keywords match anywhere in the text, so "gold" is found inside "goldtone". The ring below has
  // "gold" but no "chain" and must not match.
  long long goldtone = stock("goldtone rope chain", ItemCategory::jewelry);
  stock("gold ring", ItemCategory::jewelry);
  db::Item branded{
      .description = "Strat", .category = ItemCategory::musical_instruments, .brand = "Fender"};
  branded.notes = "Sunburst finish";
  long long fender = item(branded).id;
  long long watch = stock("Seiko 5 automatic", ItemCategory::watches);

  EXPECT_EQ(matched(want("gold chain")), (std::vector<long long>{goldtone, chain}));
  // One keyword is found in the brand and the other in the notes: the words may come from
  // different fields.
  EXPECT_EQ(matched(want("fender sunburst")), (std::vector<long long>{fender}));
  // The category name is searched: the item never says "watches".
  EXPECT_EQ(matched(want("seiko watches")), (std::vector<long long>{watch}));
  EXPECT_EQ(matched(want("musical_instruments")), (std::vector<long long>{fender}));
  // A description that leaves no keywords matches nothing, rather than everything.
  EXPECT_TRUE(matched(want("a new TV")).empty());
  // The keyword "gold!" keeps its mark and no item contains it, so the plain "gold" beside it is
  // not enough.
  EXPECT_TRUE(matched(want("Gold, gold!")).empty());
}

TEST_F(WantListRepo, MatchingFiltersByStatusCategoryAndCeiling) {
  // The ceiling is inclusive: with a maximum of 100.00 this item matches and the next, one cent
  // dearer, does not.
  long long exact = stock("gold chain A", ItemCategory::jewelry, "100.00");
  stock("gold chain B", ItemCategory::jewelry, "100.01");
  long long unpriced = stock("gold chain C", ItemCategory::jewelry);
  long long free_ = stock("gold chain D", std::nullopt, "0.00");
  // Forfeited items match as available ones do, while the sold and police-hold items below never
  // appear.
  long long forfeited = stock("gold chain E", ItemCategory::jewelry, "5.00", ItemStatus::forfeited);
  stock("gold chain F", ItemCategory::jewelry, "5.00", ItemStatus::sold);
  stock("gold chain G", ItemCategory::jewelry, "5.00", ItemStatus::police_hold);
  long long no_category = stock("gold chain H");

  EXPECT_EQ(matched(want("gold chain", std::nullopt, Decimal("100.00")), 10),
            (std::vector<long long>{no_category, forfeited, free_, unpriced, exact}));
  // A maximum of zero is a real limit and not "no limit": the free item and those without a price
  // pass, and the 5.00 one drops out.
  EXPECT_EQ(matched(want("gold chain", std::nullopt, Decimal(0)), 10),
            (std::vector<long long>{no_category, free_, unpriced}));
  // A, B, C and E remain. D and H have no category, so a want that names one leaves them out.
  EXPECT_EQ(matched(want("gold chain", ItemCategory::jewelry), 10).size(), 4u);
  // Without category or ceiling the count is A, B, C, D, E and H; the default limit of 5 would
  // have hidden one.
  EXPECT_EQ(matched(want("gold chain"), 10).size(), 6u);
}

TEST_F(WantListRepo, MatchingStopsAtTheLimitAndTheNewest300) {
  std::vector<long long> ids;
  // Seven matches against the default limit of 5: the newest five, 6 down to 2, are returned.
  for (int i = 0; i < 7; ++i) ids.push_back(stock("brass trumpet #" + std::to_string(i)));
  EXPECT_EQ(matched(want("brass trumpet")),
            (std::vector<long long>{ids[6], ids[5], ids[4], ids[3], ids[2]}));

  long long oldest = stock("silver flute");
  {
    db::Session s;
    // Three hundred newer available items make the flute the 301st. Only the newest 300 are
    // searched for keywords, so it is not found although its text fits.
    s.exec(
        "INSERT INTO items (global_id, description, status, quantity, is_stackable) "
        "SELECT gen_random_uuid(), 'filler ' || n, 'available', 1, false "
        "FROM generate_series(1, 300) AS n");
    s.commit();
  }
  EXPECT_TRUE(matched(want("silver flute")).empty()) << "item " << oldest;
}

}  // namespace
}  // namespace corvance
