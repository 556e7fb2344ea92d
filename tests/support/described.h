#pragma once
// Checks that a row struct's column list names exactly its table's columns
// (but the change stamp the sync triggers keep, and columns the database
// computes itself): a column left out of the list would silently never be
// read or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "db/session.h"

namespace corvance::testing {

template <class T>
void expect_described(db::Session& s) {
  std::vector<std::string> ours;
  std::apply([&](const auto&... c) { (ours.emplace_back(c.name), ...); }, T::columns());
  std::sort(ours.begin(), ours.end());
  std::vector<std::string> theirs;
  for (db::Row r : s.exec("SELECT column_name::text AS name FROM information_schema.columns "
                          "WHERE table_schema = 'public' AND table_name = $1 "
                          "AND column_name <> 'sync_xid' AND is_generated = 'NEVER' ORDER BY column_name COLLATE \"C\"",
                          T::table))
    theirs.push_back(r["name"].str());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs) << T::table;
}

}  // namespace corvance::testing
