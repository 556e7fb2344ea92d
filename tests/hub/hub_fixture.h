#pragma once
// One Hub database per test process: an empty database of the test cluster
// migrated to the Hub's head, with the Hub's data folder in scratch space.
// The Hub module is initialised once per process, like the real role.
#include <gtest/gtest.h>

#include <string>

#include "hub/db.h"
#include "hub/hub_schema.h"

namespace corvance::testing {

// The Hub database's URL (made and migrated on first call).
const std::string& hub_database_url();
// The data folder HUB_DATA_DIR names for this process.
const std::string& hub_data_folder();

class HubTest : public ::testing::Test {
 protected:
  // Ready before the members of a derived fixture are made.
  HubTest();
  void SetUp() override;
};

// A fresh node with its Ed25519 key (raw 32-byte private key kept for
// signing) and unique id, store id and code.
struct TestStore {
  hub::Node node;
  std::string private_key;  // raw Ed25519 seed
};
TestStore make_store(bool revoked = false);
// b64 of the Ed25519 signature of `message`.
std::string ed25519_sign(const std::string& private_key, const std::string& message);

hub::HubUser make_user(const std::string& role = "owner", const std::string& password = "pw");

// How many rows `sql` (a SELECT count(*)) counts, in a session of its own.
long long count(const std::string& sql);

}  // namespace corvance::testing
