#include "db/repository/firearm_repo.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "core/unicode.h"

namespace corvance::firearm_repo {

namespace {

// Every bound is an optional parameter, so one statement serves every
// filter combination. A null occurred_at fails both date comparisons.
constexpr std::string_view kListEvents =
    "SELECT * FROM firearm_ad_events "
    "WHERE ($1::bigint IS NULL OR item_id = $1::bigint) "
    "AND ($2::text <> 'originals' OR corrects_event_id IS NULL) "
    "AND ($2::text <> 'corrections' OR corrects_event_id IS NOT NULL) "
    "AND ($3::timestamp IS NULL OR occurred_at >= $3::timestamp) "
    "AND ($4::timestamp IS NULL OR occurred_at < $4::timestamp) "
    "ORDER BY occurred_at DESC NULLS LAST, id DESC";

constexpr std::string_view kItemsById = "SELECT * FROM items WHERE id = ANY($1::bigint[])";

constexpr std::string_view kEmployeeNamesById =
    "SELECT id, first_name, last_name FROM employees WHERE id = ANY($1::bigint[])";

ADEventOut _serialize(const db::FirearmADEvent& r, const db::Item* item,
                      const std::string* employee_name) {
  ADEventOut o;
  o.id = r.id;
  o.item_id = r.item_id;
  o.event_type = r.event_type;
  o.is_correction = r.corrects_event_id.has_value();
  o.corrects_event_id = r.corrects_event_id;
  o.occurred_at = r.occurred_at;
  o.recorded_at = r.recorded_at;
  if (item) {
    o.description = item->description;
    o.manufacturer = item->firearm_manufacturer;
    o.importer = item->firearm_importer;
    o.model = item->firearm_model;
    o.type = item->firearm_type;
    o.caliber = item->firearm_caliber;
    o.serial_number = item->serial_number;
  }
  o.source_name = r.source_name;
  o.source_address = r.source_address;
  o.source_ffl = r.source_ffl;
  o.transferee_name = r.transferee_name;
  o.transferee_address = r.transferee_address;
  o.transferee_ffl = r.transferee_ffl;
  o.form_4473_serial = r.form_4473_serial;
  o.nics_reference = r.nics_reference;
  if (employee_name) o.employee = *employee_name;
  o.notes = r.notes;
  return o;
}

// The text an entry is searched by: what an inspector would look a gun up
// by, not the free-text parts.
std::string haystack(const ADEventOut& e) {
  std::string out;
  bool first = true;
  for (const auto* v : {&e.serial_number, &e.manufacturer, &e.model, &e.source_name,
                        &e.transferee_name, &e.form_4473_serial}) {
    if (!first) out += ' ';
    first = false;
    if (*v) out += **v;
  }
  return unicode::to_lower(out);
}

Timestamp start_of(Date d) { return Timestamp(std::chrono::sys_days(d)); }

}  // namespace

db::FirearmADEvent record_event(long long item_id, const std::string& event_type,
                                const EventFields& fields, std::optional<long long> employee_id,
                                db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    db::FirearmADEvent row{.item_id = item_id,
                           .event_type = event_type,
                           .occurred_at = fields.occurred_at,
                           .recorded_at = utc_now(),
                           .source_name = fields.source_name,
                           .source_address = fields.source_address,
                           .source_ffl = fields.source_ffl,
                           .transferee_name = fields.transferee_name,
                           .transferee_address = fields.transferee_address,
                           .transferee_ffl = fields.transferee_ffl,
                           .form_4473_serial = fields.form_4473_serial,
                           .nics_reference = fields.nics_reference,
                           .corrects_event_id = fields.corrects_event_id,
                           .employee_id = employee_id,
                           .notes = fields.notes};
    db::FirearmADEvent stored = db::insert(s, std::move(row));
    s.commit();
    return stored;
  });
}

namespace {

db::Params list_params(const ListFilter& filter) {
  std::optional<long long> item_id = filter.item_id;
  if (item_id && *item_id == 0) item_id.reset();
  std::optional<Timestamp> from, before;
  if (filter.start) from = start_of(*filter.start);
  if (filter.end) before = start_of(*filter.end) + std::chrono::days(1);
  return {db::to_param(item_id), db::to_param(filter.view), db::to_param(from), db::to_param(before)};
}

// The text of a result's rows.
std::uint64_t text_of(const db::Result& rows) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) n += db::row_bytes(rows, i);
  return n;
}

// The entries of `result` as listed, those the search leaves out dropped;
// `hold` (when set) told what the rows and their items hold together.
std::vector<ADEventOut> listed(db::Session& s, const db::Result& result, const ListFilter& filter,
                               const db::PageHold& hold = {}) {
  auto rows = db::read_rows<db::FirearmADEvent>(result);

  std::set<long long> item_ids, employee_ids;
  for (const auto& r : rows) {
    item_ids.insert(r.item_id);
    if (r.employee_id && *r.employee_id != 0) employee_ids.insert(*r.employee_id);
  }
  std::unordered_map<long long, db::Item> items;
  if (!item_ids.empty()) {
    const db::Result found = s.exec(kItemsById, db::id_array(item_ids));
    if (hold) hold({.rows = result.size() + found.size(), .bytes = text_of(result) + text_of(found)});
    for (db::Row r : found) {
      auto item = db::read_row<db::Item>(r);
      items.emplace(item.id, std::move(item));
    }
  }
  std::unordered_map<long long, std::string> names;
  if (!employee_ids.empty())
    for (db::Row r : s.exec(kEmployeeNamesById, db::id_array(employee_ids)))
      names[r["id"].int64()] = r["first_name"].text() + " " + r["last_name"].text();

  std::optional<std::string> needle;
  if (filter.query && !filter.query->empty())
    needle = unicode::to_lower(unicode::strip(*filter.query));

  std::vector<ADEventOut> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto it = items.find(r.item_id);
    const std::string* name = nullptr;
    if (r.employee_id)
      if (auto n = names.find(*r.employee_id); n != names.end()) name = &n->second;
    ADEventOut e = _serialize(r, it == items.end() ? nullptr : &it->second, name);
    if (needle && haystack(e).find(*needle) == std::string::npos) continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<ADEventOut> list_events(const ListFilter& filter, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) { return listed(s, s.exec(kListEvents, list_params(filter)), filter); });
}

void list_events(const ListFilter& filter, const db::EachRow<ADEventOut>& each, db::Session* db) {
  db::with_session(db, [&](db::Session& s) {
    db::RowPages pages(s, kListEvents, list_params(filter), each.hold);
    for (const db::Result* page = &pages.next(); !page->empty(); page = &pages.next())
      for (const auto& e : listed(s, *page, filter, each.hold)) each.row(e);
  });
}

EventPages::EventPages(ListFilter filter, std::shared_ptr<db::Snapshot> snapshot, int page_rows)
    : filter_(std::move(filter)), snapshot_(std::move(snapshot)), page_rows_(page_rows) {}

EventPages::~EventPages() = default;

long long EventPages::count() {
  // The search is matched here, not in the database: the entries are read
  // through once to be counted.
  db::Cursor all(*snapshot_, kListEvents, list_params(filter_));
  long long n = 0;
  while (!all.done()) n += static_cast<long long>(listed(snapshot_->session(), all.fetch(page_rows_), filter_).size());
  return n;
}

bool EventPages::next(std::vector<ADEventOut>& page) {
  if (!cursor_) cursor_ = std::make_unique<db::Cursor>(*snapshot_, kListEvents, list_params(filter_));
  page = listed(snapshot_->session(), cursor_->fetch(page_rows_), filter_);
  return !cursor_->done();
}

}  // namespace corvance::firearm_repo
