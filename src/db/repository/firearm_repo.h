#pragma once
// The firearms acquisition and disposition book (27 CFR 478.125): one entry
// per acquisition, disposition or correction of an inventory item.
//
// Entries are append-only (the database refuses updates and deletes); a
// wrong entry is put right by a new one whose corrects_event_id names it.
// The firearm's identity (manufacturer, model, serial, ...) lives on the
// item and is read at listing time, so a listing always shows the item's
// current details. The feature switch and the admin-only rule belong to the
// routes, not here.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "db/row_pages.h"
#include "db/schema.h"
#include "db/snapshot.h"

namespace corvance::firearm_repo {

// What an entry may carry besides its item, type and employee. Nothing else
// of a caller's can reach the row: id, item_id, event_type, employee_id and
// recorded_at are never taken from here. Null stays null.
struct EventFields {
  std::optional<Timestamp> occurred_at = std::nullopt;
  std::optional<std::string> source_name = std::nullopt;
  std::optional<std::string> source_address = std::nullopt;
  std::optional<std::string> source_ffl = std::nullopt;
  std::optional<std::string> transferee_name = std::nullopt;
  std::optional<std::string> transferee_address = std::nullopt;
  std::optional<std::string> transferee_ffl = std::nullopt;
  std::optional<std::string> form_4473_serial = std::nullopt;
  std::optional<std::string> nics_reference = std::nullopt;
  std::optional<long long> corrects_event_id = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
};

// Appends one entry, stamped with the current UTC time, and returns it as
// stored. Commits the session it works in, the caller's included (so any
// earlier work pending on a caller's session is committed with it). The
// event type is stored unchecked; database errors (unknown item or
// corrected entry, a text too long) reach the caller.
db::FirearmADEvent record_event(long long item_id, const std::string& event_type,
                                const EventFields& fields,
                                std::optional<long long> employee_id = std::nullopt,
                                db::Session* db = nullptr);

// One listed entry, with the item's identity as it stands now. Item values
// are null when the item is gone; `employee` is "First Last", or null.
struct ADEventOut {
  long long id = 0;
  long long item_id = 0;
  std::string event_type;
  bool is_correction = false;  // corrects_event_id is set; event_type plays no part
  std::optional<long long> corrects_event_id;
  std::optional<Timestamp> occurred_at;
  std::optional<Timestamp> recorded_at;
  std::optional<std::string> description;
  std::optional<std::string> manufacturer;
  std::optional<std::string> importer;
  std::optional<std::string> model;
  std::optional<std::string> type;
  std::optional<std::string> caliber;
  std::optional<std::string> serial_number;
  std::optional<std::string> source_name;
  std::optional<std::string> source_address;
  std::optional<std::string> source_ffl;
  std::optional<std::string> transferee_name;
  std::optional<std::string> transferee_address;
  std::optional<std::string> transferee_ffl;
  std::optional<std::string> form_4473_serial;
  std::optional<std::string> nics_reference;
  std::optional<std::string> employee;
  std::optional<std::string> notes;
};

struct ListFilter {
  std::optional<Date> start = std::nullopt;     // occurred_at on or after this UTC day
  std::optional<Date> end = std::nullopt;       // ... up to the end of this day
  std::optional<long long> item_id = std::nullopt;  // 0 filters nothing
  // Matched in any case against serial, manufacturer, model, source and
  // transferee names and the 4473 serial; empty filters nothing.
  std::optional<std::string> query = std::nullopt;
  // "originals" (no corrects_event_id), "corrections" (with one); anything
  // else, in any other spelling, filters nothing.
  std::string view = "all";
};

// The book, newest occurrence first (undated entries last), then highest id
// first. An undated entry never passes a date bound. No paging. Reads only.
std::vector<ADEventOut> list_events(const ListFilter& filter = {}, db::Session* db = nullptr);
// The same, each entry handed to `each` as it is read, a page at a time;
// `each.hold` is told a page's size before it is read, and again with its
// items' rows once they are looked up.
void list_events(const ListFilter& filter, const db::EachRow<ADEventOut>& each, db::Session* db = nullptr);

// The same book for a file read a page at a time, all of it from one
// snapshot.
class EventPages {
 public:
  EventPages(ListFilter filter, std::shared_ptr<db::Snapshot> snapshot, int page_rows);
  ~EventPages();
  // How many entries the file holds (one pass through them).
  long long count();
  // The next page's entries (fewer than page_rows when the search leaves
  // some out); false once no page follows.
  bool next(std::vector<ADEventOut>& page);

 private:
  ListFilter filter_;
  std::shared_ptr<db::Snapshot> snapshot_;
  int page_rows_;
  std::unique_ptr<db::Cursor> cursor_;
};

}  // namespace corvance::firearm_repo
