#pragma once
// What the bound book tests share: an empty book at the start of every test
// (the table refuses DELETE and TRUNCATE, so the fixture goes around its
// triggers), the book switched off, and entries written straight to it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/repository/settings_repo.h"
#include "db/schema.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::firearms_test {

using Json = nlohmann::ordered_json;
using testing::at;

class FirearmsDb : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean("firearm_ad_events", {"firearm_ad_enabled"});
  }

  static void enable(bool on = true) {
    settings_repo::set_setting("firearm_ad_enabled", on ? "true" : "false");
  }

  static db::Item gun(const std::string& description = "Pistol",
                      std::optional<std::string> serial = std::nullopt) {
    return item(db::Item{.description = description,
                         .category = db::ItemCategory::firearms,
                         .serial_number = std::move(serial)});
  }

  // An entry as the database would hold it, written past the routes.
  static db::FirearmADEvent entry(db::FirearmADEvent row) { return testing::committed(std::move(row)); }
};

}  // namespace corvance::firearms_test
