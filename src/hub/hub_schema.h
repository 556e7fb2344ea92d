#pragma once
// Row structs of the Hub's eight tables, one member per column, named as
// the column. The Hub database is not the shop's: these rows never meet the
// shop's schema. Program-side defaults (role "owner", is_active, deleted,
// the creation times) are filled by the insert helpers in hub/rows.h.
#include <optional>
#include <string>

#include "core/time.h"

namespace corvance::hub {

struct HubSetting {
  std::string key;
  std::optional<std::string> value;
};

struct HubUser {
  long long id = 0;
  std::string username;
  std::string display_name;
  std::string password_hash;
  std::string role = "owner";
  bool is_active = true;
  Timestamp created_at{};
};

struct Node {
  std::string id;
  std::string store_id;
  std::string code;
  std::string name;
  std::string public_key;
  std::optional<std::string> seal_key;
  std::optional<std::string> pos_version;
  std::optional<std::string> contract;
  Timestamp paired_at{};
  std::optional<Timestamp> last_seen;
  std::optional<Timestamp> last_push_at;
  std::optional<Timestamp> last_pull_at;
  std::optional<Timestamp> revoked_at;
  std::optional<std::string> loan_book;  // jsonb text
  std::optional<Timestamp> loan_book_at;
};

struct Invite {
  long long id = 0;
  std::string code_hash;
  std::string store_code;
  std::string store_name;
  std::optional<long long> created_by;
  Timestamp created_at{};
  Timestamp expires_at{};
  std::optional<Timestamp> used_at;
  std::optional<std::string> used_by_node;
};

struct Document {
  std::string doc_type;
  std::string global_id;
  std::string owner_node;
  std::optional<std::string> version;
  bool deleted = false;
  std::string data;  // jsonb text
  long long hub_seq = 0;
  Timestamp first_seen_at{};
  Timestamp received_at{};
};

struct DailyRollup {
  std::string node_id;
  Date business_date{};
  std::string summary;  // jsonb text
  Timestamp received_at{};
};

struct SeenNonce {
  std::string nonce;
  std::string node_id;
  Timestamp seen_at{};
};

struct HubAudit {
  long long id = 0;
  Timestamp occurred_at{};
  std::optional<std::string> actor;
  std::string action;
  std::optional<std::string> detail;
  std::optional<std::string> ip_address;
};

}  // namespace corvance::hub
