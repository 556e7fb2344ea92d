/*
 * Maps each Hub table to a plain struct whose static columns() pairs column names with pointers to
 * members, plus a flag where a column needs special handling. Generic row code can walk that tuple
 * without knowing the struct, so a new member also needs its entry there, with the name spelled as
 * in the database. Optional members are the columns that may hold no value.
 */
#pragma once
// Row structs of the Hub's eight tables, one member per column, named as
// the column, each describing its columns once (db/row.h); reading and
// inserting are derived from that in hub/rows.cpp. The Hub database is not
// the shop's: these rows never meet the shop's schema. Creation times left
// unset are filled with now on insert.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/time.h"
#include "db/row.h"

namespace corvance::hub {

// The key is text chosen by the writer, not a generated number. With value optional, a setting can
// exist and still hold nothing.
struct HubSetting {
  static constexpr std::string_view table = "hub_settings";
  std::string key{};
  std::optional<std::string> value{};

  // Holds member pointers, not values, so it is built without a row and can be used at compile
  // time. A tuple is needed because the members differ in type.
  static constexpr auto columns() {
    using db::column;
    namespace col = db::col;
    return std::tuple{column("key", &HubSetting::key, col::key),
                      column("value", &HubSetting::value)};
  }
};

// A user built with defaults is an active owner, so code creating any other kind has to set role
// and is_active itself.
struct HubUser {
  static constexpr std::string_view table = "hub_users";
  long long id = 0;
  std::string username{};
  std::string display_name{};
  // Device cookies carry a stamp derived from this text. Writing a new hash, even for the same
  // password, makes hub_device::belongs_to refuse the devices remembered so far.
  std::string password_hash{};
  std::string role = "owner";
  // When false, belongs_to refuses the user's devices too, though their cookies still carry a good
  // signature.
  bool is_active = true;
  Timestamp created_at{};

  static constexpr auto columns() {
    using db::column;
    namespace col = db::col;
    return std::tuple{column("id", &HubUser::id, col::serial),
                      column("username", &HubUser::username),
                      column("display_name", &HubUser::display_name),
                      column("password_hash", &HubUser::password_hash),
                      column("role", &HubUser::role),
                      column("is_active", &HubUser::is_active),
                      column("created_at", &HubUser::created_at, col::stamp)};
  }
};

// The id is text supplied by whoever creates the row. Of the times, paired_at alone carries the
// stamp flag and is filled on insert; the others stay empty until something sets them.
struct Node {
  static constexpr std::string_view table = "nodes";
  std::string id{};
  std::string store_id{};
  std::string code{};
  std::string name{};
  std::string public_key{};
  // May be absent, unlike public_key, so check it before use.
  std::optional<std::string> seal_key{};
  std::optional<std::string> pos_version{};
  std::optional<std::string> contract{};
  Timestamp paired_at{};
  std::optional<Timestamp> last_seen{};
  std::optional<Timestamp> last_push_at{};
  std::optional<Timestamp> last_pull_at{};
  // Serves as flag and time in one: no value means not revoked.
  std::optional<Timestamp> revoked_at{};
  // Carried as JSON text and not parsed here. loan_book_at has no stamp flag, so code that stores
  // a book sets its time as well.
  std::optional<std::string> loan_book{};  // jsonb text
  std::optional<Timestamp> loan_book_at{};

  static constexpr auto columns() {
    using db::column;
    namespace col = db::col;
    return std::tuple{column("id", &Node::id, col::key),
                      column("store_id", &Node::store_id),
                      column("code", &Node::code),
                      column("name", &Node::name),
                      column("public_key", &Node::public_key),
                      column("seal_key", &Node::seal_key),
                      column("pos_version", &Node::pos_version),
                      column("contract", &Node::contract),
                      column("paired_at", &Node::paired_at, col::stamp),
                      column("last_seen", &Node::last_seen),
                      column("last_push_at", &Node::last_push_at),
                      column("last_pull_at", &Node::last_pull_at),
                      column("revoked_at", &Node::revoked_at),
                      column("loan_book", &Node::loan_book, col::json),
                      column("loan_book_at", &Node::loan_book_at)};
  }
};

// created_at is filled when left unset, but expires_at is not flagged for that, so the code making
// an invite must choose it.
struct Invite {
  static constexpr std::string_view table = "invites";
  long long id = 0;
  std::string code_hash{};
  std::string store_code{};
  std::string store_name{};
  std::optional<long long> created_by{};
  Timestamp created_at{};
  Timestamp expires_at{};
  // No value in this and used_by_node describes an invite not yet used; using it should be
  // recorded in both.
  std::optional<Timestamp> used_at{};
  std::optional<std::string> used_by_node{};

  static constexpr auto columns() {
    using db::column;
    namespace col = db::col;
    return std::tuple{column("id", &Invite::id, col::serial),
                      column("code_hash", &Invite::code_hash),
                      column("store_code", &Invite::store_code),
                      column("store_name", &Invite::store_name),
                      column("created_by", &Invite::created_by),
                      column("created_at", &Invite::created_at, col::stamp),
                      column("expires_at", &Invite::expires_at),
                      column("used_at", &Invite::used_at),
                      column("used_by_node", &Invite::used_by_node)};
  }
};

// No column here is flagged as key or serial. The data_bytes column that paged lists may size
// records by has no member, so a Document read through these columns doesn't carry it.
struct Document {
  static constexpr std::string_view table = "documents";
  std::string doc_type{};
  std::string global_id{};
  std::string owner_node{};
  std::optional<std::string> version{};
  bool deleted = false;
  // Not optional, so a deleted record has a text here too; look at deleted, not at data, to tell
  // the two apart.
  std::string data{};  // jsonb text
  // Not flagged serial, so a writer has to supply the number; left alone it goes in as 0.
  // each_document finds a page's rows by this value.
  long long hub_seq = 0;
  Timestamp first_seen_at{};
  Timestamp received_at{};

  static constexpr auto columns() {
    using db::column;
    namespace col = db::col;
    // Both times are flagged stamp: an insert that leaves them unset fills both, while a later
    // update has to set received_at itself.
    return std::tuple{column("doc_type", &Document::doc_type),
                      column("global_id", &Document::global_id),
                      column("owner_node", &Document::owner_node),
                      column("version", &Document::version),
                      column("deleted", &Document::deleted),
                      column("data", &Document::data, col::json),
                      column("hub_seq", &Document::hub_seq),
                      column("first_seen_at", &Document::first_seen_at, col::stamp),
                      column("received_at", &Document::received_at, col::stamp)};
  }
};

// A row belongs to a node and a calendar day. business_date is a Date with no time of day, and has
// no stamp flag, so the writer must set it; received_at is filled on insert.
struct DailyRollup {
  static constexpr std::string_view table = "daily_rollups";
  std::string node_id{};
  Date business_date{};
  std::string summary{};  // jsonb text
  Timestamp received_at{};

  static constexpr auto columns() {
    using db::column;
    namespace col = db::col;
    return std::tuple{column("node_id", &DailyRollup::node_id),
                      column("business_date", &DailyRollup::business_date),
                      column("summary", &DailyRollup::summary, col::json),
                      column("received_at", &DailyRollup::received_at, col::stamp)};
  }
};

// The nonce alone is flagged as key and node_id is an ordinary column, so the same nonce from two
// nodes names one row.
struct SeenNonce {
  static constexpr std::string_view table = "seen_nonces";
  std::string nonce{};
  std::string node_id{};
  Timestamp seen_at{};

  static constexpr auto columns() {
    using db::column;
    namespace col = db::col;
    return std::tuple{column("nonce", &SeenNonce::nonce, col::key),
                      column("node_id", &SeenNonce::node_id),
                      column("seen_at", &SeenNonce::seen_at, col::stamp)};
  }
};

// actor is free text, not a HubUser id, so an entry can be read without that table and can name
// someone who has no row there. Only action is always expected: actor, detail and ip_address may
// each be empty.
struct HubAudit {
  static constexpr std::string_view table = "hub_audit";
  long long id = 0;
  Timestamp occurred_at{};
  std::optional<std::string> actor{};
  std::string action{};
  std::optional<std::string> detail{};
  std::optional<std::string> ip_address{};

  static constexpr auto columns() {
    using db::column;
    namespace col = db::col;
    return std::tuple{column("id", &HubAudit::id, col::serial),
                      column("occurred_at", &HubAudit::occurred_at, col::stamp),
                      column("actor", &HubAudit::actor),
                      column("action", &HubAudit::action),
                      column("detail", &HubAudit::detail),
                      column("ip_address", &HubAudit::ip_address)};
  }
};

}  // namespace corvance::hub
