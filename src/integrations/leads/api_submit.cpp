#include "integrations/leads/api_submit.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/text.h"
#include "db/repository/document_repo.h"
#include "db/repository/leads_repo.h"

namespace corvance::api_submit {

namespace {

using db::TransactionType;

// A ticket's text beside its scans, and LeadsOnline's answer: read whole,
// masked, parsed into a tree of some tens of bytes a byte at worst, and
// kept in the result.
constexpr std::uint64_t kTicketBytes = (1u << 20) + 24 * soap_client::kMostSubmitReply;
// Stored bytes of a scan read at once.
constexpr std::int64_t kScanPiece = 384 * 1024;
// What reading one piece of a scan holds: libpq's buffer and its result,
// the piece as hex text and as bytes, its plain bytes and their base64,
// the request's piece and libcurl's buffer.
constexpr std::uint64_t kScanReadingBytes = 8 * kScanPiece + 256 * 1024;

constexpr std::string_view kNotConfigured =
    "LeadsOnline is not configured \xE2\x80\x94 set the store ID, API username, and password on the "
    "Integrations page.";

constexpr std::string_view kTransactionsById =
    "SELECT * FROM transactions WHERE id = ANY($1::bigint[])";
// Sibling rows of the requested tickets; only pawns and buys join a group.
// Ordered by id so that a ticket's items always go out in the same order.
constexpr std::string_view kTicketSiblings =
    "SELECT * FROM transactions "
    "WHERE ticket_id IN (SELECT jsonb_array_elements_text($1::jsonb)) "
    "AND type IN ('pawn', 'buy') ORDER BY id";
constexpr std::string_view kLatestLoan =
    "SELECT * FROM loans WHERE item_id = $1 AND customer_id = $2 ORDER BY opened_at DESC LIMIT 1";
constexpr std::string_view kCustomerById = "SELECT * FROM customers WHERE id = $1";
constexpr std::string_view kItemById = "SELECT * FROM items WHERE id = $1";
constexpr std::string_view kEmployeeName =
    "SELECT first_name, last_name FROM employees WHERE id = $1";
// Metadata only: bytes are read for the documents actually sent.
constexpr std::string_view kCustomerDocs =
    "SELECT id, doc_type, content_type FROM customer_documents "
    "WHERE customer_id = $1 AND purged_at IS NULL ORDER BY captured_at DESC, id DESC";

std::string ticket_type_of(TransactionType t) {
  if (t == TransactionType::pawn) return "Pawn";
  if (t == TransactionType::buy) return "Buy";
  throw std::invalid_argument("a " + std::string(to_string(t)) +
                              " transaction cannot go on a LeadsOnline ticket");
}

std::string image_type_for(const std::string& content_type) {
  const std::string ct = text::lower(content_type);
  if (ct == "image/jpeg" || ct == "image/jpg") return "Jpeg";
  if (ct == "image/png") return "Png";
  if (ct == "image/gif") return "Gif";
  if (ct == "application/pdf") return "Pdf";
  return "Jpeg";
}

// The image category and kind of a document type; none when it is not an
// ID scan.
std::optional<std::pair<std::string, std::string>> image_kind(const std::optional<std::string>& doc_type) {
  const std::string t = text::lower(doc_type.value_or(""));
  if (t.find("thumb") != std::string::npos) return std::pair{"Thumbprint", "thumb"};
  if (t.find("front") != std::string::npos) return std::pair{"CustomerID", "front"};
  if (t.find("back") != std::string::npos) return std::pair{"CustomerID", "back"};
  if (t == "id" || t == "id_front" || t == "customerid") return std::pair{"CustomerID", "front"};
  return std::nullopt;
}

// "%g": six significant digits, trailing zeros dropped.
std::string general_number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

soap_client::PropertyValues jewelry_properties(const db::Item& item) {
  soap_client::PropertyValues props;
  if (item.weight_grams && !item.weight_grams->is_zero()) {
    props.emplace_back("JEWELRY_WEIGHT", general_number(item.weight_grams->to_double()));
    props.emplace_back("JEWELRY_WEIGHT_UNIT", "grams");
  }
  if (item.purity && !item.purity->is_zero()) {
    // Exact halves go to the even neighbour (10.5 karat is 10).
    const Decimal karat = (*item.purity * Decimal(24)).quantize(0, Rounding::HalfEven);
    props.emplace_back("JEWELRY_KARAT", std::to_string(karat.to_int64()));
  }
  return props;
}

template <class Row>
std::optional<Row> first(db::Session& s, std::string_view sql, long long id) {
  auto r = s.exec(sql, id);
  if (r.empty()) return std::nullopt;
  return db::read_row<Row>(r[0]);
}

Json refused(const std::vector<long long>& ids, const std::string& error) {
  return Json{{"txn_ids", ids}, {"ok", false}, {"error", error}};
}

}  // namespace

bool is_reportable(TransactionType type) {
  return std::find(REPORTABLE_TYPES.begin(), REPORTABLE_TYPES.end(), type) != REPORTABLE_TYPES.end();
}

std::string _group_key(const db::Transaction& txn) {
  if (txn.ticket_id && !txn.ticket_id->empty()) return *txn.ticket_id;
  return "txn:" + std::to_string(txn.id);
}

std::optional<db::Loan> _find_loan(const db::Transaction& txn, db::Session& db) {
  auto r = db.exec(kLatestLoan, txn.item_id, txn.customer_id);
  if (r.empty()) return std::nullopt;
  return db::read_row<db::Loan>(r[0]);
}

std::string _id_type_str(const db::Customer& customer) {
  if (!customer.id_type) return "";
  switch (*customer.id_type) {
    case db::IDType::drivers_license:
      if (customer.id_state && !customer.id_state->empty()) return *customer.id_state + "DL";
      return "DL";
    case db::IDType::state_id: return "StateID";
    case db::IDType::passport: return "Passport";
    case db::IDType::military_id: return "MIL";
    case db::IDType::other: return "Other";
  }
  return "Other";
}

std::string _ticket_datetime(Timestamp dt) {
  // "YYYY-MM-DDTHH:MM:SS" once the fraction is cut off.
  const std::string iso = to_iso(std::chrono::floor<std::chrono::seconds>(dt));
  return soap_client::mm_dd_yyyy(utc_date(dt)) + " " + iso.substr(11, 5);
}

std::vector<http::PiecedBody> customer_images(long long customer_id, db::Session& db, const Scans& left_out,
                                              const std::shared_ptr<Scans>& unreadable) {
  std::vector<http::PiecedBody> out;
  std::set<std::string> seen_kinds;
  for (auto row : db.exec(kCustomerDocs, customer_id)) {
    auto kind = image_kind(row["doc_type"].opt_str());
    const long long id = row["id"].int64();
    if (!kind || seen_kinds.count(kind->second) || left_out.count(id)) continue;
    const auto file = document_repo::document_file(id, &db);
    if (!file || file->purged) continue;
    const auto plain = document_repo::plain_length(*file);
    if (!plain || *plain == 0) continue;
    seen_kinds.insert(kind->second);
    // Read as it is sent, each piece on a connection of its own (the
    // caller's session is left idle meanwhile), and opened as it goes: one
    // that fails (another key, damaged, changed since) ends the request
    // unsent and is marked in `unreadable`.
    http::PieceSource bytes{.bytes = static_cast<std::uint64_t>(*plain), .open = [f = *file, unreadable] {
                              http::NextPiece next = document_repo::plain_reader(f, kScanPiece);
                              return [next, id = f.id, unreadable](std::string& out) {
                                try {
                                  if (next(out)) return true;
                                } catch (const db::DbError&) {
                                  throw;  // the database itself failed: not a fault of this scan
                                } catch (const db::PoolTimeout&) {
                                  throw;
                                } catch (const std::exception&) {
                                  // no key to open it, or a cipher that failed
                                }
                                if (unreadable) unreadable->insert(id);
                                return false;
                              };
                            }};
    out.push_back(soap_client::image_body(kind->first, image_type_for(file->content_type), std::move(bytes)));
  }
  return out;
}

std::vector<std::string> _customer_images_xml(long long customer_id, db::Session& db) {
  Scans left_out;
  for (;;) {
    auto unreadable = std::make_shared<Scans>();
    std::vector<std::string> out;
    for (const http::PiecedBody& image : customer_images(customer_id, db, left_out, unreadable)) {
      auto text = image.whole();
      if (!text) break;
      out.push_back(std::move(*text));
    }
    if (unreadable->empty()) return out;
    left_out.insert(unreadable->begin(), unreadable->end());
  }
}

std::string _item_xml_for(const db::Transaction& txn, db::Session& db) {
  auto item = first<db::Item>(db, kItemById, txn.item_id);
  std::string employee;
  if (auto r = db.exec(kEmployeeName, txn.employee_id); !r.empty())
    employee = r[0]["first_name"].str() + " " + r[0]["last_name"].str();

  soap_client::ItemFields f;
  f.amount = txn.amount;
  f.item_status = ticket_type_of(txn.type);
  f.employee = employee;
  std::string category;
  if (item) {
    f.description = item->description;
    f.serial_number = item->serial_number.value_or("");
    if (item->category) category = std::string(to_string(*item->category));
    if (item->category == db::ItemCategory::jewelry) {
      auto props = jewelry_properties(*item);
      if (!props.empty()) f.extra = std::move(props);
    }
  }
  f.item_type = soap_client::item_type_for_category(category);
  return soap_client::item_xml(f);
}

LeadsTicket build_ticket(const std::vector<db::Transaction>& txns, db::Session& db, const Scans& left_out) {
  if (txns.empty()) throw std::invalid_argument("the ticket has no transactions");
  const db::Transaction& head = txns.front();
  LeadsTicket t;
  t.ticket_type = ticket_type_of(head.type);
  t.ticket_number = head.ticket_id && !head.ticket_id->empty() ? *head.ticket_id : std::to_string(head.id);
  if (!head.created_at)
    throw std::invalid_argument("transaction " + std::to_string(head.id) + " has no creation time");
  t.ticket_datetime = _ticket_datetime(*head.created_at);

  auto customer = first<db::Customer>(db, kCustomerById, head.customer_id);
  t.unreadable = std::make_shared<Scans>();
  std::vector<http::PiecedBody> images = customer_images(head.customer_id, db, left_out, t.unreadable);

  soap_client::CustomerFields c;
  if (customer) {
    c.fname = customer->first_name;
    c.lname = customer->last_name;
    c.address1 = customer->address.value_or("");
    c.city = customer->city.value_or("");
    c.state = customer->state.value_or("");
    c.postal_code = customer->zip_code.value_or("");
    c.phone = customer->phone.value_or("");
    c.id_type = _id_type_str(*customer);
    c.id_number = customer->id_number.value_or("");
    if (customer->date_of_birth) c.dob = to_iso(utc_date(*customer->date_of_birth));
  }
  t.image_count = static_cast<int>(images.size());
  http::PiecedBody scans;
  for (http::PiecedBody& image : images) scans.append(std::move(image));
  http::PiecedBody customer_element = soap_client::customer_body(c, std::move(scans));

  std::vector<std::string> items;
  items.reserve(txns.size());
  for (const auto& txn : txns) items.push_back(_item_xml_for(txn, db));

  std::string redeem_by;
  if (head.type == TransactionType::pawn) {
    if (auto loan = _find_loan(head, db)) redeem_by = soap_client::mm_dd_yyyy(utc_date(loan->due_at));
  }

  t.ticket = soap_client::ticket_body({.key = soap_client::ticket_key_xml(t.ticket_type, t.ticket_number,
                                                                          t.ticket_datetime),
                                       .customer = {},
                                       .items = items,
                                       .redeem_by_date = redeem_by},
                                      std::move(customer_element));
  t.item_count = static_cast<int>(items.size());
  return t;
}

std::pair<std::vector<std::vector<db::Transaction>>, std::vector<long long>> _expand_and_group(
    const std::vector<long long>& txn_ids, db::Session& db) {
  std::vector<long long> missing;
  if (txn_ids.empty()) return {{}, missing};

  std::map<long long, db::Transaction> by_id;
  for (auto row : db.exec(kTransactionsById, db::id_array({txn_ids.begin(), txn_ids.end()}))) {
    auto t = db::read_row<db::Transaction>(row);
    by_id.emplace(t.id, std::move(t));
  }

  // Rows in found order: requested ones first (first occurrence), then the
  // siblings of their tickets.
  std::vector<db::Transaction> found;
  std::set<long long> placed;
  for (long long id : txn_ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      missing.push_back(id);
      continue;
    }
    if (placed.insert(id).second) found.push_back(it->second);
  }

  Json tickets = Json::array();
  std::set<std::string> seen_tickets;
  for (const auto& t : found)
    if (t.ticket_id && !t.ticket_id->empty() && seen_tickets.insert(*t.ticket_id).second)
      tickets.push_back(*t.ticket_id);
  if (!tickets.empty()) {
    for (auto row : db.exec(kTicketSiblings, tickets.dump())) {
      auto t = db::read_row<db::Transaction>(row);
      if (placed.insert(t.id).second) found.push_back(std::move(t));
    }
  }

  std::vector<std::vector<db::Transaction>> groups;
  std::map<std::string, std::size_t> group_of;
  for (auto& t : found) {
    const std::string key = _group_key(t);
    auto [it, fresh] = group_of.emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(std::move(t));
  }
  auto smallest = [](const std::vector<db::Transaction>& g) {
    long long m = g.front().id;
    for (const auto& t : g) m = std::min(m, t.id);
    return m;
  };
  std::sort(groups.begin(), groups.end(),
            [&](const auto& a, const auto& b) { return smallest(a) < smallest(b); });
  return {std::move(groups), std::move(missing)};
}

Json submit_group(const std::vector<db::Transaction>& txns, const soap_client::LeadsCreds& creds,
                  db::Session& db, double timeout_seconds) {
  std::vector<long long> ids;
  for (const auto& t : txns) ids.push_back(t.id);
  for (const auto& t : txns)
    if (!is_reportable(t.type)) return refused(ids, "non-reportable transaction in group");

  // A scan that doesn't open is found as it is sent: the ticket is built
  // and sent again without it (its kind's next older scan in its place).
  Scans left_out;
  LeadsTicket ticket;
  Json r;
  for (;;) {
    try {
      ticket = build_ticket(txns, db, left_out);
    } catch (const db::DbError&) {
      throw;  // the database itself failed: not a fault of this ticket
    } catch (const db::PoolTimeout&) {
      throw;
    } catch (const std::exception& e) {
      return refused(ids, std::string("Could not build ticket: ") + e.what());
    }
    // End the read before waiting on the service, so no connection sits
    // idle in a transaction meanwhile.
    db.commit();
    r = soap_client::submit_ticket(std::move(ticket.ticket), creds, timeout_seconds);
    if (ticket.unreadable->empty()) break;
    left_out.insert(ticket.unreadable->begin(), ticket.unreadable->end());
  }
  std::string error = soap_client::result_text(r, "error");
  if (error.empty()) error = soap_client::result_text(r, "error_response");
  auto code = r.find("error_code");
  return Json{{"txn_ids", ids},
              {"ok", r.value("ok", false)},
              {"error_code", code != r.end() && code->is_number_integer() ? *code : Json(nullptr)},
              {"error", error},
              {"ticket_type", ticket.ticket_type},
              {"ticket_number", ticket.ticket_number},
              {"item_count", ticket.item_count},
              {"image_count", ticket.image_count}};
}

std::uint64_t ticket_holds() { return kTicketBytes + kScanReadingBytes; }

Json submit_and_record(const std::vector<long long>& txn_ids, db::Session& db,
                       const std::optional<std::string>& environment, double timeout_seconds,
                       const std::function<void(std::uint64_t)>& reserve) {
  const soap_client::LeadsCreds creds = soap_client::resolve_creds({.environment = environment});
  if (!soap_client::is_configured(creds))
    return Json{{"ok", false},         {"configured", false}, {"error", kNotConfigured},
                {"results", Json::array()}, {"submitted", 0},      {"failed", 0},
                {"report_id", nullptr}, {"environment", creds.environment}};

  auto [groups, missing] = _expand_and_group(txn_ids, db);
  // The tickets are built and sent one at a time, each scan a piece at a
  // time: what one holds is reserved before the first goes.
  if (reserve) reserve(ticket_holds());
  Json results = Json::array();
  for (long long id : missing) results.push_back(refused({id}, "Transaction not found"));

  std::size_t accepted_ids = 0;
  std::optional<long long> report_id;
  for (const auto& group : groups) {
    Json r = submit_group(group, creds, db, timeout_seconds);
    results.push_back(r);
    if (!r["ok"].get<bool>()) continue;
    // LeadsOnline holds this ticket now: record it before anything else can
    // fail, in a unit of work of its own.
    const auto ids = r["txn_ids"].get<std::vector<long long>>();
    accepted_ids += ids.size();
    const std::string notes = "Submitted via LeadsOnline API (" + creds.environment + "); 1 ticket(s), " +
                              std::to_string(ids.size()) + " item(s).";
    auto row = leads_repo::create_report(std::nullopt, ids, db::LeadsReportStatus::submitted, notes);
    if (!report_id) report_id = row.id;
  }

  long long failed = 0;
  for (const auto& r : results)
    if (!r["ok"].get<bool>()) ++failed;
  return Json{{"ok", failed == 0 && accepted_ids > 0},
              {"configured", true},
              {"submitted", accepted_ids},
              {"failed", failed},
              {"results", std::move(results)},
              {"report_id", report_id ? Json(*report_id) : Json(nullptr)},
              {"environment", creds.environment}};
}

}  // namespace corvance::api_submit
