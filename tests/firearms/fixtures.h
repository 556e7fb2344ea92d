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
    db::Session s;
    s.exec("SET LOCAL session_replication_role = replica");
    s.exec("TRUNCATE firearm_ad_events RESTART IDENTITY");
    s.exec("DELETE FROM settings WHERE key = 'firearm_ad_enabled'");
    mark_audit_floor(s);
    s.commit();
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

  static db::Item reread(long long item_id) {
    db::Session s;
    return db::read_row<db::Item>(s.exec("SELECT * FROM items WHERE id = $1", item_id).at(0));
  }
};

}  // namespace corvance::firearms_test
