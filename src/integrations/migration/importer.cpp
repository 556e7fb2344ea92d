// The import run: the duplicate detector, the writers and process().
#include "integrations/migration/importer.h"

#include <deque>
#include <initializer_list>
#include <memory>
#include <new>
#include <set>
#include <unordered_set>

#include "core/unicode.h"
#include "db/repository/customer_repo.h"
#include "db/repository/item_repo.h"
#include "db/session.h"
#include "integrations/migration/key_fold.h"

namespace corvance::importer {

namespace {

// ---- reading a parsed row

const Value* find(const ParsedRow& p, std::string_view key) {
  for (const auto& [k, v] : p)
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::string> opt_text(const ParsedRow& p, std::string_view key) {
  const Value* v = find(p, key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return std::nullopt;
}

template <class T>
std::optional<T> opt(const ParsedRow& p, std::string_view key) {
  const Value* v = find(p, key);
  if (v && std::holds_alternative<T>(*v)) return std::get<T>(*v);
  return std::nullopt;
}

// A decimal's identity by numeric value: 12.5 and 12.5000 give the same text.
std::string dec_key(const std::optional<Decimal>& d) {
  if (!d) return "~";
  std::string s = d->to_plain();
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

constexpr char kSep = '\x1f';

// ---- match records

struct CustFields {
  std::optional<std::string> import_ref, first_name, last_name, id_number, phone, email, address;
  std::optional<Timestamp> date_of_birth;
};

CustFields cust_fields(const ParsedRow& p) {
  return {opt_text(p, "import_ref"), opt_text(p, "first_name"), opt_text(p, "last_name"),
          opt_text(p, "id_number"),  opt_text(p, "phone"),      opt_text(p, "email"),
          opt_text(p, "address"),    opt<Timestamp>(p, "date_of_birth")};
}

struct CustRec {
  long long id = 0;
  std::string ref, first, last, idn;
  std::optional<Date> dob;
  std::string phone, email, addr;
  std::string name_key() const { return first + kSep + last; }
};

CustRec make_cust_rec(const CustFields& d, long long id) {
  CustRec r;
  r.id = id;
  r.ref = _k_ref(d.import_ref);
  r.first = _k_name(d.first_name);
  r.last = _k_name(d.last_name);
  r.idn = _k_code(d.id_number);
  r.dob = _k_date(d.date_of_birth);
  r.phone = _k_phone(d.phone);
  r.email = _k_name(d.email);
  r.addr = _k_text(d.address);
  return r;
}

struct ItemFields {
  std::optional<std::string> import_ref, serial_number, description, category;
  std::optional<Decimal> cost_basis, asking_price, weight_grams, purity;
};

std::string item_key(const ItemFields& d) {
  return _k_text(d.description) + kSep + (d.category ? *d.category : std::string("~")) + kSep +
         dec_key(d.cost_basis) + kSep + dec_key(d.asking_price) + kSep + dec_key(d.weight_grams) +
         kSep + dec_key(d.purity);
}

ItemFields item_fields(const ParsedRow& p) {
  ItemFields f;
  f.import_ref = opt_text(p, "import_ref");
  f.serial_number = opt_text(p, "serial_number");
  f.description = opt_text(p, "description");
  if (auto c = opt<db::ItemCategory>(p, "category")) f.category = std::string(to_string(*c));
  f.cost_basis = opt<Decimal>(p, "cost_basis");
  f.asking_price = opt<Decimal>(p, "asking_price");
  f.weight_grams = opt<Decimal>(p, "weight_grams");
  f.purity = opt<Decimal>(p, "purity");
  return f;
}

struct ItemRec {
  std::optional<long long> id;
  std::string ref, serial, key;
};

ItemRec make_item_rec(const ItemFields& d, std::optional<long long> id) {
  return {id, _k_ref(d.import_ref), _k_code(d.serial_number), item_key(d)};
}

struct LoanRec {
  std::optional<long long> id;
  std::string ref;
  std::optional<Date> date;
};

std::string loan_key(long long customer_id, const std::optional<Decimal>& principal,
                     const std::optional<std::string>& description) {
  return std::to_string(customer_id) + kSep + dec_key(principal) + kSep + _k_text(description);
}

bool refs_agree(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }

struct CustMatch {
  std::string status;  // "duplicate", "possible", "new"
  CustRec* rec = nullptr;
  std::string reason;
};

// What the detector learns of a record beside the text of its values: the
// record, the nodes of the indexes that point at it, and its line among the
// duplicates or the flagged. Its text is held a few times over (normalised
// in the record, as index keys, in a reason). Measured: 200,000 customers of
// twelve columns (22 MB) hold about 420 bytes a row.
constexpr std::uint64_t kRowRecordBytes = 512;
constexpr std::uint64_t kRowTextCopies = 3;

// The stored records a batch of rows may match are looked up by the keys
// the detector matches on, folded (key_fold.h); a record found is then told
// apart by its own keys. Records written by this run (ids past the last one
// stored when it began) are the run's own, known to the detector already.
const std::string& customers_sql() {
  using key_fold::Case;
  static const std::string sql =
      "SELECT id, import_ref, first_name, last_name, id_number, date_of_birth, phone, email, address "
      "FROM customers WHERE is_system IS NOT TRUE AND id <= $1 AND (" +
      key_fold::sql(Case::upper, "import_ref") + " IN (SELECT unnest($2::text[])) OR (" +
      key_fold::sql(Case::lower, "first_name") + ", " + key_fold::sql(Case::lower, "last_name") +
      ") IN (SELECT * FROM unnest($3::text[], $4::text[])) OR " + key_fold::sql(Case::upper, "id_number") +
      " IN (SELECT unnest($5::text[]))) ORDER BY id";
  return sql;
}

// An item's content is its key whole: the folded description is the
// normalised one, and the category and the numbers compare as values.
const std::string& items_sql() {
  using key_fold::Case;
  static const std::string sql =
      "SELECT id, import_ref, serial_number, description, category, cost_basis, asking_price, "
      "weight_grams, purity FROM items WHERE id <= $1 AND (" +
      key_fold::sql(Case::upper, "import_ref") + " IN (SELECT unnest($2::text[])) OR " +
      key_fold::sql(Case::upper, "serial_number") + " IN (SELECT unnest($3::text[])) OR (" +
      key_fold::sql(Case::lower, "description") +
      ", coalesce(category::text, '~'), coalesce(trim_scale(cost_basis)::text, '~'), "
      "coalesce(trim_scale(asking_price)::text, '~'), coalesce(trim_scale(weight_grams)::text, '~'), "
      "coalesce(trim_scale(purity)::text, '~')) IN (SELECT d, c, coalesce(trim_scale(cb)::text, '~'), "
      "coalesce(trim_scale(ap)::text, '~'), coalesce(trim_scale(wg)::text, '~'), "
      "coalesce(trim_scale(pu)::text, '~') FROM unnest($4::text[], $5::text[], $6::numeric[], "
      "$7::numeric[], $8::numeric[], $9::numeric[]) AS k(d, c, cb, ap, wg, pu))) ORDER BY id";
  return sql;
}

// A borrower's loans are looked up with the borrower.
const std::string& loans_sql() {
  static const std::string sql =
      "SELECT l.id, l.import_ref, l.opened_at, l.customer_id, l.principal, i.description "
      "FROM loans l JOIN items i ON i.id = l.item_id WHERE l.id <= $1 AND (" +
      key_fold::sql(key_fold::Case::upper, "l.import_ref") +
      " IN (SELECT unnest($2::text[])) OR l.customer_id = ANY($3::bigint[])) ORDER BY l.id";
  return sql;
}

constexpr std::string_view kLastStoredSql =
    "SELECT (SELECT coalesce(max(id), 0) FROM customers) AS customers, "
    "(SELECT coalesce(max(id), 0) FROM items) AS items, (SELECT coalesce(max(id), 0) FROM loans) AS loans";

std::optional<Timestamp> ts_field(const db::Field& f) {
  if (f.is_null()) return std::nullopt;
  return parse_timestamp(f.text());
}

std::uint64_t text_bytes(std::initializer_list<const std::optional<std::string>*> texts) {
  std::uint64_t n = 0;
  for (const auto* t : texts)
    if (*t) n += (*t)->size();
  return n;
}

// The folded keys a batch of rows looks the stored records up by.
struct Lookup {
  using Texts = std::vector<std::optional<std::string>>;
  Texts c_refs, c_first, c_last, c_ids;
  Texts i_refs, i_serials, i_desc, i_category, i_cost, i_price, i_weight, i_purity;
  Texts l_refs;
};

// The duplicate detector of one run: in-memory indexes of the stored records
// the file's rows may match and of the rows the run accepts. Records live in
// stable stores and every index points at the same record, so a change
// through one index is seen through all of them.
//
// Stored records are looked up for each batch of rows before the batch
// runs, by every key its rows may consult, so a key is consulted only once
// every stored record of that key is here. A stored record found takes the
// place it would have had if every record had been read at the start: in
// id order, ahead of the run's own, and the last of a number is the one a
// number names. The detector's memory follows the file, not the database.
//
// What a row teaches the detector is journalled while the row runs: when the
// row fails, its changes are undone, so no later row matches a record whose
// write was rolled back.
class Dedupe {
 public:
  // `learnt` is told the text bytes of each stored record before it is kept.
  Dedupe(db::Session& s, std::string_view entity, std::function<void(std::uint64_t)> learnt)
      : db_(s), entity_(entity), learnt_(std::move(learnt)) {
    const auto last = s.exec(kLastStoredSql);
    last_customer_ = last[0]["customers"].int64();
    last_item_ = last[0]["items"].int64();
    last_loan_ = last[0]["loans"].int64();
  }

  // ---- the lookup of stored records

  // Adds the keys a valid row will consult that no earlier row asked for.
  void want(const ParsedRow& p, Lookup& w) {
    if (entity_ == "customers") {
      want_customer(cust_fields(p), w);
    } else if (entity_ == "items") {
      const ItemFields f = item_fields(p);
      const ItemRec k = make_item_rec(f, std::nullopt);
      if (!k.ref.empty()) ask(asked_i_ref_, key_fold::of_key(k.ref), w.i_refs);
      if (!k.serial.empty()) {
        ask(asked_i_serial_, key_fold::of_key(k.serial), w.i_serials);
      } else if (asked_i_key_.insert(k.key).second) {
        // The content is consulted only without a serial number.
        const auto number = [](const std::optional<Decimal>& d) -> std::optional<std::string> {
          if (d) return d->to_plain();
          return std::nullopt;
        };
        w.i_desc.push_back(_k_text(f.description));
        w.i_category.push_back(f.category.value_or("~"));
        w.i_cost.push_back(number(f.cost_basis));
        w.i_price.push_back(number(f.asking_price));
        w.i_weight.push_back(number(f.weight_grams));
        w.i_purity.push_back(number(f.purity));
      }
    } else {
      CustFields borrower;
      borrower.first_name = opt_text(p, "first_name");
      borrower.last_name = opt_text(p, "last_name");
      borrower.id_number = opt_text(p, "id_number");
      want_customer(borrower, w);
      const std::string ref = _k_ref(opt_text(p, "import_ref"));
      if (!ref.empty()) ask(asked_l_ref_, key_fold::of_key(ref), w.l_refs);
    }
  }

  // Reads the stored records of the keys wanted. Runs between rows only,
  // when no row's changes are journalled.
  void fetch(const Lookup& w) {
    if (!w.c_refs.empty() || !w.c_first.empty() || !w.c_ids.empty()) {
      for (const db::Row& r : db_.exec(customers_sql(), last_customer_, db::text_array(w.c_refs),
                                       db::text_array(w.c_first), db::text_array(w.c_last),
                                       db::text_array(w.c_ids))) {
        const long long id = r["id"].int64();
        if (!known_customers_.insert(id).second) continue;
        CustFields f{r["import_ref"].opt_str(), r["first_name"].opt_str(), r["last_name"].opt_str(),
                     r["id_number"].opt_str(),  r["phone"].opt_str(),      r["email"].opt_str(),
                     r["address"].opt_str(),    ts_field(r["date_of_birth"])};
        learnt_(text_bytes({&f.import_ref, &f.first_name, &f.last_name, &f.id_number, &f.phone, &f.email,
                            &f.address}));
        index_stored(store(make_cust_rec(f, id)));
        if (entity_ == "loans") borrowers_without_loans_.insert(id);
      }
    }
    if (!w.i_refs.empty() || !w.i_serials.empty() || !w.i_desc.empty()) {
      for (const db::Row& r : db_.exec(items_sql(), last_item_, db::text_array(w.i_refs),
                                       db::text_array(w.i_serials), db::text_array(w.i_desc),
                                       db::text_array(w.i_category), db::text_array(w.i_cost),
                                       db::text_array(w.i_price), db::text_array(w.i_weight),
                                       db::text_array(w.i_purity))) {
        const long long id = r["id"].int64();
        if (!known_items_.insert(id).second) continue;
        ItemFields f{r["import_ref"].opt_str(), r["serial_number"].opt_str(),
                     r["description"].opt_str(), r["category"].opt_str(),
                     r["cost_basis"].opt_decimal(), r["asking_price"].opt_decimal(),
                     r["weight_grams"].opt_decimal(), r["purity"].opt_decimal()};
        learnt_(text_bytes({&f.import_ref, &f.serial_number, &f.description, &f.category}));
        index_stored(store(make_item_rec(f, id)));
      }
    }
    if (!w.l_refs.empty() || !borrowers_without_loans_.empty()) {
      for (const db::Row& r : db_.exec(loans_sql(), last_loan_, db::text_array(w.l_refs),
                                       db::id_array(borrowers_without_loans_))) {
        const long long id = r["id"].int64();
        if (!known_loans_.insert(id).second) continue;
        const std::optional<std::string> ref = r["import_ref"].opt_str(), description = r["description"].opt_str();
        learnt_(text_bytes({&ref, &description}));
        LoanRec* rec = store(LoanRec{id, _k_ref(ref), _k_date(ts_field(r["opened_at"]))});
        if (!rec->ref.empty()) put_stored(l_by_ref_, rec->ref, rec);
        put_stored(l_by_key_[loan_key(r["customer_id"].int64(), r["principal"].opt_decimal(), description)], rec);
      }
      borrowers_without_loans_.clear();
    }
  }

  // ---- the per-row journal

  void begin_row() {
    undo_.clear();
    tmp_at_start_ = tmp_;
  }
  void keep_row() { undo_.clear(); }
  void undo_row() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    undo_.clear();
    tmp_ = tmp_at_start_;
  }

  // ---- customers

  CustRec* add_customer(const CustFields& d, std::optional<long long> cid) {
    CustRec* rec = store(make_cust_rec(d, cid ? *cid : --tmp_));
    index_customer(rec);
    return rec;
  }

  CustMatch match_customer(const CustFields& d) {
    const CustRec p = make_cust_rec(d, 0);
    if (!p.ref.empty()) {
      if (auto it = c_by_ref_.find(p.ref); it != c_by_ref_.end())
        return {"duplicate", it->second, "customer # " + d.import_ref.value_or("") + " was already imported"};
    }
    std::vector<CustRec*> candidates;
    if (auto it = c_by_name_.find(p.name_key()); it != c_by_name_.end()) candidates = it->second;
    if (!p.idn.empty()) {
      if (auto it = c_by_idn_.find(p.idn); it != c_by_idn_.end()) {
        for (CustRec* c : it->second) {
          if (c->last != p.last) continue;
          if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
        }
      }
    }
    CustRec* possible = nullptr;
    for (CustRec* c : candidates) {
      if (!p.ref.empty() && !c->ref.empty() && p.ref != c->ref) continue;
      auto [verdict, label] = compare(p, *c);
      if (verdict == "same") return {"duplicate", c, "same name and " + label + " as an existing customer"};
      if (verdict == "unknown" && !possible) possible = c;
    }
    if (!possible) return {"new", nullptr, ""};
    if (!p.idn.empty() || p.dob || !p.phone.empty() || !p.email.empty() || !p.addr.empty())
      return {"possible", possible,
              "same name as an existing customer, but nothing to confirm it's the same person"};
    return {"duplicate", possible, "same name as an existing customer and the row has no other details"};
  }

  // Fills the matched customer's blank fields from the row (written on a
  // commit) and teaches the record what it learnt. Returns the filled keys.
  std::vector<std::string> fill_blanks(CustRec* rec, const ParsedRow& p, bool commit) {
    static const char* const kFill[] = {"phone",  "email",         "address", "city",
                                        "state",  "zip_code",      "date_of_birth", "id_type",
                                        "id_number", "id_state",   "import_ref"};
    // A field whose normalised form the record holds is surely not blank in
    // the database either; only a row that could fill something loads the
    // stored customer.
    auto could_fill = [&] {
      for (const char* k : kFill) {
        const Value* v = find(p, k);
        if (!v || std::holds_alternative<std::monostate>(*v)) continue;
        if (std::holds_alternative<std::string>(*v) && std::get<std::string>(*v).empty()) continue;
        const std::string* rk = record_field(*rec, k);
        const bool known = rk ? !rk->empty() : (std::string_view(k) == "date_of_birth" && rec->dob);
        if (!known) return true;
      }
      return false;
    };
    std::optional<db::Customer> cust;
    if (commit && rec->id > 0 && could_fill()) cust = customer_repo::get_customer_by_id(rec->id, &db_);
    std::vector<std::string> filled;
    for (const char* k : kFill) {
      const Value* v = find(p, k);
      if (!v || std::holds_alternative<std::monostate>(*v)) continue;
      if (std::holds_alternative<std::string>(*v) && std::get<std::string>(*v).empty()) continue;
      const std::string key = k;
      if (cust) {
        if (set_if_blank(*cust, key, *v)) filled.push_back(key);
      } else if (const std::string* rk = record_field(*rec, key); rk ? rk->empty() : (key == "date_of_birth" && !rec->dob)) {
        filled.push_back(key);
      }
    }
    const CustRec learnt = make_cust_rec(cust_fields(p), rec->id);
    for (const auto& k : filled) {
      if (k == "date_of_birth") {
        change(*rec, [&](CustRec& r) { r.dob = learnt.dob; });
      } else if (k == "import_ref") {
        change(*rec, [&](CustRec& r) { r.ref = learnt.ref; });
        set_in(c_by_ref_, rec->ref, rec);
      } else if (k == "id_number") {
        change(*rec, [&](CustRec& r) { r.idn = learnt.idn; });
        append_to(c_by_idn_, rec->idn, rec);
      } else if (k == "phone") {
        change(*rec, [&](CustRec& r) { r.phone = learnt.phone; });
      } else if (k == "email") {
        change(*rec, [&](CustRec& r) { r.email = learnt.email; });
      } else if (k == "address") {
        change(*rec, [&](CustRec& r) { r.addr = learnt.addr; });
      }
    }
    if (cust && !filled.empty()) db::update(db_, *cust);
    return filled;
  }

  // ---- items

  std::pair<ItemRec*, std::string> match_item(const ParsedRow& row) {
    const ItemFields f = item_fields(row);
    const ItemRec p = make_item_rec(f, std::nullopt);
    if (!p.ref.empty()) {
      if (auto it = i_by_ref_.find(p.ref); it != i_by_ref_.end())
        return {it->second, "stock # " + f.import_ref.value_or("") + " was already imported"};
    }
    if (!p.serial.empty()) {
      if (auto it = i_by_serial_.find(p.serial); it != i_by_serial_.end())
        for (ItemRec* r : it->second)
          if (refs_agree(p.ref, r->ref))
            return {r, "an item with serial " + f.serial_number.value_or("") + " is already here"};
      return {nullptr, ""};
    }
    if (auto it = i_by_key_.find(p.key); it != i_by_key_.end()) {
      auto& pool = it->second;
      for (std::size_t i = 0; i < pool.size(); ++i) {
        if (!refs_agree(p.ref, pool[i]->ref)) continue;
        ItemRec* r = take_from(pool, i);
        return {r, "an identical item (description, category, cost, price, weight) is already here"};
      }
    }
    return {nullptr, ""};
  }

  void claim_item_ref(ItemRec* rec, const ParsedRow& row, bool commit) {
    const std::optional<std::string> raw = opt_text(row, "import_ref");
    const std::string ref = _k_ref(raw);
    if (ref.empty() || !rec->ref.empty()) return;
    change(*rec, [&](ItemRec& r) { r.ref = ref; });
    set_in(i_by_ref_, ref, rec);
    if (commit && rec->id) {
      if (auto item = item_repo::get_item_by_id(*rec->id, &db_)) {
        if (!item->import_ref || item->import_ref->empty()) {
          item->import_ref = raw;
          db::update(db_, *item);
        }
      }
    }
  }

  void add_item(const ParsedRow& row, std::optional<long long> id) {
    index_item(store(make_item_rec(item_fields(row), id)));
  }

  // ---- loans

  std::optional<std::string> match_loan(const ParsedRow& row, std::optional<long long> customer_id) {
    const std::optional<std::string> raw = opt_text(row, "import_ref");
    const std::string ref = _k_ref(raw);
    if (!ref.empty() && l_by_ref_.count(ref)) return "ticket # " + raw.value_or("") + " was already imported";
    if (!customer_id) return std::nullopt;
    auto it = l_by_key_.find(loan_key(*customer_id, opt<Decimal>(row, "principal"),
                                      opt_text(row, "item_description")));
    if (it == l_by_key_.end()) return std::nullopt;
    const std::optional<Date> date = _k_date(opt<Timestamp>(row, "opened_at"));
    auto& pool = it->second;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (!refs_agree(ref, pool[i]->ref)) continue;
      if (date && pool[i]->date != date) continue;
      take_from(pool, i);
      return "this borrower already has a loan for the same item, amount and date";
    }
    return std::nullopt;
  }

  void add_loan(const ParsedRow& row, std::optional<long long> id) {
    const std::string ref = _k_ref(opt_text(row, "import_ref"));
    if (ref.empty()) return;
    set_in(l_by_ref_, ref, store(LoanRec{id, ref, _k_date(opt<Timestamp>(row, "opened_at"))}));
  }

 private:
  // ---- stored records, found before the rows that consult them

  void want_customer(const CustFields& d, Lookup& w) {
    const CustRec k = make_cust_rec(d, 0);
    if (!k.ref.empty()) ask(asked_c_ref_, key_fold::of_key(k.ref), w.c_refs);
    const std::string first = key_fold::of_key(k.first), last = key_fold::of_key(k.last);
    if (asked_c_name_.insert(first + kSep + last).second) {
      w.c_first.push_back(first);
      w.c_last.push_back(last);
    }
    if (!k.idn.empty()) ask(asked_c_idn_, key_fold::of_key(k.idn), w.c_ids);
  }

  static void ask(std::unordered_set<std::string>& asked, std::string folded, Lookup::Texts& into) {
    if (asked.insert(folded).second) into.push_back(std::move(folded));
  }

  bool stored(const CustRec* r) const { return r->id > 0 && r->id <= last_customer_; }
  bool stored(const ItemRec* r) const { return r->id && *r->id <= last_item_; }
  bool stored(const LoanRec* r) const { return r->id && *r->id <= last_loan_; }
  static long long id_of(const CustRec* r) { return r->id; }
  static long long id_of(const ItemRec* r) { return *r->id; }
  static long long id_of(const LoanRec* r) { return *r->id; }

  // In id order among the stored records ahead of the run's own (a list no
  // row has consulted yet holds stored records only).
  template <class Rec>
  void put_stored(std::vector<Rec*>& list, Rec* r) {
    // Found in id order, most go at the end.
    if (list.empty() || (stored(list.back()) && id_of(list.back()) < id_of(r))) {
      list.push_back(r);
      return;
    }
    auto at = list.begin();
    while (at != list.end() && stored(*at) && id_of(*at) < id_of(r)) ++at;
    list.insert(at, r);
  }
  // Of stored records of one number, the last one names it.
  template <class Rec>
  void put_stored(std::unordered_map<std::string, Rec*>& map, const std::string& key, Rec* r) {
    auto [it, fresh] = map.try_emplace(key, r);
    if (!fresh && stored(it->second) && id_of(it->second) < id_of(r)) it->second = r;
  }

  void index_stored(CustRec* r) {
    if (!r->ref.empty()) put_stored(c_by_ref_, r->ref, r);
    put_stored(c_by_name_[r->name_key()], r);
    if (!r->idn.empty()) put_stored(c_by_idn_[r->idn], r);
  }
  void index_stored(ItemRec* r) {
    if (!r->ref.empty()) put_stored(i_by_ref_, r->ref, r);
    if (!r->serial.empty()) put_stored(i_by_serial_[r->serial], r);
    put_stored(i_by_key_[r->key], r);
  }

  // ---- the journal

  template <class Map, class Rec>
  void set_in(Map& map, const std::string& key, Rec* rec) {
    auto it = map.find(key);
    if (it == map.end()) {
      map.emplace(key, rec);
      undo_.push_back([&map, key] { map.erase(key); });
    } else {
      Rec* prev = it->second;
      it->second = rec;
      undo_.push_back([&map, key, prev] { map[key] = prev; });
    }
  }

  template <class Map, class Rec>
  void append_to(Map& map, const std::string& key, Rec* rec) {
    auto& list = map[key];
    list.push_back(rec);
    undo_.push_back([&list] { list.pop_back(); });
  }

  template <class Rec>
  Rec* take_from(std::vector<Rec*>& pool, std::size_t i) {
    Rec* r = pool[i];
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
    undo_.push_back([&pool, i, r] { pool.insert(pool.begin() + static_cast<std::ptrdiff_t>(i), r); });
    return r;
  }

  template <class Rec, class F>
  void change(Rec& rec, F&& f) {
    Rec before = rec;
    f(rec);
    undo_.push_back([&rec, before] { rec = before; });
  }

  CustRec* store(CustRec r) { return &customers_.emplace_back(std::move(r)); }
  ItemRec* store(ItemRec r) { return &items_.emplace_back(std::move(r)); }
  LoanRec* store(LoanRec r) { return &loans_.emplace_back(std::move(r)); }

  void index_customer(CustRec* r) {
    if (!r->ref.empty()) set_in(c_by_ref_, r->ref, r);
    append_to(c_by_name_, r->name_key(), r);
    if (!r->idn.empty()) append_to(c_by_idn_, r->idn, r);
  }

  // A row's item is matched by its number and serial, never by its content:
  // two identical rows are two items.
  void index_item(ItemRec* r) {
    if (!r->ref.empty()) set_in(i_by_ref_, r->ref, r);
    if (!r->serial.empty()) append_to(i_by_serial_, r->serial, r);
  }

  static std::pair<std::string, std::string> compare(const CustRec& in, const CustRec& c) {
    if (!in.idn.empty() && !c.idn.empty())
      return in.idn == c.idn ? std::pair{std::string("same"), std::string("ID number")}
                             : std::pair{std::string("different"), std::string()};
    if (in.dob && c.dob)
      return *in.dob == *c.dob ? std::pair{std::string("same"), std::string("date of birth")}
                               : std::pair{std::string("different"), std::string()};
    if (!in.phone.empty() && in.phone == c.phone) return {"same", "phone"};
    if (!in.email.empty() && in.email == c.email) return {"same", "email"};
    if (!in.addr.empty() && in.addr == c.addr) return {"same", "address"};
    return {"unknown", ""};
  }

  // The record's normalised value for a fill key, or null for keys the
  // record does not hold (and for the date of birth, tested apart).
  static const std::string* record_field(const CustRec& r, const std::string& key) {
    if (key == "phone") return &r.phone;
    if (key == "email") return &r.email;
    if (key == "address") return &r.addr;
    if (key == "id_number") return &r.idn;
    if (key == "import_ref") return &r.ref;
    return nullptr;
  }

  static bool set_if_blank(db::Customer& c, const std::string& key, const Value& v) {
    auto text = [&](std::optional<std::string>& col) {
      if (col && !col->empty()) return false;
      col = std::get<std::string>(v);
      return true;
    };
    if (key == "phone") return text(c.phone);
    if (key == "email") return text(c.email);
    if (key == "address") return text(c.address);
    if (key == "city") return text(c.city);
    if (key == "state") return text(c.state);
    if (key == "zip_code") return text(c.zip_code);
    if (key == "id_number") return text(c.id_number);
    if (key == "id_state") return text(c.id_state);
    if (key == "import_ref") return text(c.import_ref);
    if (key == "date_of_birth") {
      if (c.date_of_birth) return false;
      c.date_of_birth = std::get<Timestamp>(v);
      return true;
    }
    if (key == "id_type") {
      if (c.id_type) return false;
      c.id_type = std::get<db::IDType>(v);
      return true;
    }
    return false;
  }

  db::Session& db_;
  std::string entity_;
  std::function<void(std::uint64_t)> learnt_;
  long long last_customer_ = 0, last_item_ = 0, last_loan_ = 0;
  std::unordered_set<long long> known_customers_, known_items_, known_loans_;
  std::set<long long> borrowers_without_loans_;
  std::unordered_set<std::string> asked_c_ref_, asked_c_name_, asked_c_idn_, asked_i_ref_, asked_i_serial_,
      asked_i_key_, asked_l_ref_;
  long long tmp_ = 0;
  long long tmp_at_start_ = 0;
  std::deque<CustRec> customers_;
  std::deque<ItemRec> items_;
  std::deque<LoanRec> loans_;
  std::unordered_map<std::string, CustRec*> c_by_ref_;
  std::unordered_map<std::string, std::vector<CustRec*>> c_by_name_, c_by_idn_;
  std::unordered_map<std::string, ItemRec*> i_by_ref_;
  std::unordered_map<std::string, std::vector<ItemRec*>> i_by_serial_, i_by_key_;
  std::unordered_map<std::string, LoanRec*> l_by_ref_;
  std::unordered_map<std::string, std::vector<LoanRec*>> l_by_key_;
  std::vector<std::function<void()>> undo_;
};

std::string blanks_for_underscores(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

std::string name_of(const ParsedRow& p) {
  return opt_text(p, "first_name").value_or("") + " " + opt_text(p, "last_name").value_or("");
}

// One valid row: its outcome "new", "flagged" or "duplicate". Writes only
// on a commit; errors pass to the run.
std::string process_row(db::Session& db, Dedupe& dd, std::string_view entity, const ParsedRow& p,
                        bool commit, ImportResult& result, long long idx) {
  auto dup = [&](const std::string& reason) {
    if (result.duplicate_rows.size() < DUPLICATE_ROWS_KEPT)
      result.duplicate_rows.push_back(Json{{"row", idx}, {"reason", reason}});
    return std::string("duplicate");
  };
  auto flag = [&](std::string message) {
    result.flagged_count += 1;
    if (result.flagged.size() < FLAGGED_KEPT)
      result.flagged.push_back(Json{{"row", idx}, {"message", std::move(message)}});
  };

  if (entity == "customers") {
    CustMatch m = dd.match_customer(cust_fields(p));
    if (m.status == "duplicate") {
      const std::vector<std::string> filled = dd.fill_blanks(m.rec, p, commit);
      std::string reason = m.reason;
      if (!filled.empty()) {
        result.customers_updated += 1;
        reason += " — filled in blank ";
        for (std::size_t i = 0; i < filled.size(); ++i)
          reason += (i ? ", " : "") + blanks_for_underscores(filled[i]);
      }
      return dup(reason);
    }
    std::optional<long long> id;
    if (commit) id = _import_customer(db, p).id;
    dd.add_customer(cust_fields(p), id);
    if (m.status == "possible") {
      flag(name_of(p) + ": " + m.reason);
      return "flagged";
    }
    return "new";
  }

  if (entity == "items") {
    auto [rec, reason] = dd.match_item(p);
    if (rec) {
      dd.claim_item_ref(rec, p, commit);
      return dup(reason);
    }
    std::optional<long long> id;
    if (commit) id = _import_item(db, p).id;
    dd.add_item(p, id);
    return "new";
  }

  // loans
  CustFields borrower;
  borrower.first_name = opt_text(p, "first_name");
  borrower.last_name = opt_text(p, "last_name");
  borrower.phone = opt_text(p, "phone");
  borrower.id_number = opt_text(p, "id_number");
  CustMatch m = dd.match_customer(borrower);
  std::optional<long long> borrower_id;
  if (m.rec) borrower_id = m.rec->id;
  if (auto reason = dd.match_loan(p, borrower_id)) return dup(*reason);
  bool flagged = false;
  if (m.rec) {
    result.customers_matched += 1;
    ParsedRow contact;
    if (const Value* v = find(p, "phone")) contact.emplace_back("phone", *v);
    if (const Value* v = find(p, "id_number")) contact.emplace_back("id_number", *v);
    dd.fill_blanks(m.rec, contact, commit);
    if (m.status == "possible") {
      flag(name_of(p) + ": attached to existing customer by name only — check it's the same person");
      flagged = true;
    }
  } else {
    result.customers_created += 1;
    std::optional<long long> id;
    if (commit) {
      db::Customer c;
      c.first_name = borrower.first_name.value_or("");
      c.last_name = borrower.last_name.value_or("");
      c.phone = borrower.phone;
      c.id_number = borrower.id_number;
      id = db::insert(db, std::move(c)).id;
    }
    borrower_id = dd.add_customer(borrower, id)->id;
  }
  std::optional<long long> loan_id;
  if (commit) loan_id = _import_loan(db, p, *borrower_id).id;
  dd.add_loan(p, loan_id);
  return flagged ? "flagged" : "new";
}

}  // namespace

// ---- writers

db::Customer _import_customer(db::Session& db, const ParsedRow& p) {
  db::Customer c;
  c.first_name = opt_text(p, "first_name").value_or("");
  c.last_name = opt_text(p, "last_name").value_or("");
  c.phone = opt_text(p, "phone");
  c.email = opt_text(p, "email");
  c.address = opt_text(p, "address");
  c.city = opt_text(p, "city");
  c.state = opt_text(p, "state");
  c.zip_code = opt_text(p, "zip_code");
  c.date_of_birth = opt<Timestamp>(p, "date_of_birth");
  c.id_type = opt<db::IDType>(p, "id_type");
  c.id_number = opt_text(p, "id_number");
  c.id_state = opt_text(p, "id_state");
  c.notes = opt_text(p, "notes");
  c.import_ref = opt_text(p, "import_ref");
  return db::insert(db, std::move(c));
}

db::Item _import_item(db::Session& db, const ParsedRow& p) {
  const std::optional<long long> q = opt<long long>(p, "quantity");
  db::Item it;
  it.description = opt_text(p, "description").value_or("");
  it.category = opt<db::ItemCategory>(p, "category");
  it.serial_number = opt_text(p, "serial_number");
  it.condition = opt<db::ItemCondition>(p, "condition");
  it.weight_grams = opt<Decimal>(p, "weight_grams");
  it.purity = opt<Decimal>(p, "purity");
  it.cost_basis = opt<Decimal>(p, "cost_basis");
  it.asking_price = opt<Decimal>(p, "asking_price");
  item_repo::QuantityValue qv;
  if (q) qv = *q;
  const auto [quantity, stackable] =
      item_repo::normalize_quantity(qv, q.value_or(1) > 1, it.category, it.serial_number);
  it.quantity = quantity;
  it.is_stackable = stackable;
  it.status = db::ItemStatus::available;
  it.import_ref = opt_text(p, "import_ref");
  return db::insert(db, std::move(it));
}

db::Loan _import_loan(db::Session& db, const ParsedRow& p, long long customer_id) {
  db::Item it;
  it.description = opt_text(p, "item_description").value_or("");
  it.category = opt<db::ItemCategory>(p, "item_category");
  it.serial_number = opt_text(p, "item_serial");
  it.status = db::ItemStatus::in_loan;
  const db::Item item = db::insert(db, std::move(it));

  const Timestamp opened = opt<Timestamp>(p, "opened_at").value_or(utc_now());
  const Timestamp due =
      opt<Timestamp>(p, "due_at").value_or(opened + std::chrono::days(LOAN_TERM_DAYS));
  db::Loan loan;
  loan.customer_id = customer_id;
  loan.item_id = item.id;
  loan.principal = opt<Decimal>(p, "principal").value_or(Decimal(0));
  loan.interest_rate = opt<Decimal>(p, "interest_rate").value_or(DEFAULT_INTEREST_RATE);
  loan.storage_fee = opt<Decimal>(p, "storage_fee").value_or(DEFAULT_STORAGE_FEE);
  loan.opened_at = opened;
  loan.due_at = due;
  loan.status = db::LoanStatus::open;
  loan.import_ref = opt_text(p, "import_ref");
  db::Loan stored = db::insert(db, std::move(loan));

  db::LoanEvent ev;
  ev.loan_id = stored.id;
  ev.event_type = db::LoanEventType::opened;
  ev.amount = stored.principal;
  ev.occurred_at = opened;
  ev.notes = "Imported from prior system. Due " + to_iso(utc_date(due)) + ".";
  db::insert(db, std::move(ev));
  return stored;
}

// ---- the run

namespace {

constexpr std::size_t kBatchRows = 200;
static_assert(LOOKUP_ROWS % kBatchRows == 0, "a lookup's rows are whole batches");

// The parts of a result that a row changes, to undo a failed row or batch.
struct Counters {
  long long valid_rows, imported, skipped, customers_created, customers_matched, duplicates,
      customers_updated, flagged_count, error_count;
  std::size_t duplicate_rows, flagged, errors, preview;
};

Counters counters(const ImportResult& r) {
  return {r.valid_rows,        r.imported,          r.skipped,
          r.customers_created, r.customers_matched, r.duplicates,
          r.customers_updated, r.flagged_count,     r.error_count,
          r.duplicate_rows.size(), r.flagged.size(),
          r.errors.size(),     r.preview.size()};
}

void restore(ImportResult& r, const Counters& c) {
  r.valid_rows = c.valid_rows;
  r.imported = c.imported;
  r.skipped = c.skipped;
  r.customers_created = c.customers_created;
  r.customers_matched = c.customers_matched;
  r.duplicates = c.duplicates;
  r.customers_updated = c.customers_updated;
  r.flagged_count = c.flagged_count;
  r.error_count = c.error_count;
  r.duplicate_rows.resize(c.duplicate_rows);
  r.flagged.resize(c.flagged);
  r.errors.resize(c.errors);
  r.preview.resize(c.preview);
}

}  // namespace

// What a kept error holds beside its messages' text.
constexpr std::uint64_t kErrorBytes = 256;
// Reserved this much at least at a time, so each row is no call of its own.
constexpr std::uint64_t kReserveStep = 1u << 20;

std::uint64_t text_bytes(const ParsedRow& parsed) {
  std::uint64_t n = 0;
  for (const auto& [key, value] : parsed)
    if (const auto* s = std::get_if<std::string>(&value)) n += s->size();
  return n;
}

ImportResult process(std::string_view entity, std::string_view content, const Json& mapping,
                     bool commit, std::optional<long long> /*employee_id*/, db::Session* db,
                     const std::function<void(std::uint64_t)>& reserve) {
  const std::vector<FieldDef>* fields = entity_fields(entity);
  if (!fields) throw ValueError("unknown entity: " + std::string(entity));
  std::unique_ptr<db::Session> own;
  if (!db) {
    own = std::make_unique<db::Session>();
    db = own.get();
  }
  ImportResult result;
  result.entity = std::string(entity);
  result.committed = commit;

  const CsvTable table = read_csv(content);
  result.total_rows = static_cast<long long>(table.row_count());

  // The column each field reads, looked up once for the whole file.
  std::vector<std::optional<std::size_t>> column(fields->size());
  std::vector<bool> mapped(fields->size(), false);
  for (std::size_t f = 0; f < fields->size(); ++f) {
    if (auto header = mapped_header(mapping, (*fields)[f].key)) {
      mapped[f] = true;
      if (auto it = table.key_index.find(*header); it != table.key_index.end()) column[f] = it->second;
    }
  }

  // Reserved ahead, in steps; a row replayed after its batch failed is
  // counted again (a few rows' worth at most).
  std::uint64_t reserved_left = 0;
  auto charge = [&](std::uint64_t n) {
    if (!reserve) return;
    if (n > reserved_left) {
      const std::uint64_t step = std::max(n - reserved_left, kReserveStep);
      reserve(step);
      reserved_left += step;
    }
    reserved_left -= n;
  };
  Dedupe dd(*db, entity, [&](std::uint64_t text) { charge(kRowRecordBytes + kRowTextCopies * text); });
  auto refuse_row = [&](long long n, std::vector<std::string> messages) {
    result.error_count += 1;
    result.skipped += 1;
    if (result.errors.size() >= ERRORS_KEPT) return;
    std::uint64_t bytes = kErrorBytes;
    for (const auto& m : messages) bytes += m.size() + 32;
    charge(bytes);
    result.errors.push_back(Json{{"row", n}, {"messages", std::move(messages)}});
  };

  auto parse_at = [&](std::size_t r) {
    std::size_t next_field = 0;
    // _parse_row asks for cells in field order; answer from the resolved columns.
    auto cell_of = [&](const std::string&) -> Cell {
      while (next_field < fields->size() && !mapped[next_field]) ++next_field;
      const auto col = column[next_field++];
      return col ? table.cell_at(r, *col) : Cell();
    };
    return _parse_row(*fields, mapping, cell_of);
  };

  // The stored records rows [start, end) may match, found before they run.
  auto look_up = [&](std::size_t start, std::size_t end) {
    Lookup wanted;
    for (std::size_t r = start; r < end; ++r) {
      const auto [parsed, messages] = parse_at(r);
      if (messages.empty()) dd.want(parsed, wanted);
    }
    dd.fetch(wanted);
  };

  // One row. `guarded`: a commit's row runs in a savepoint of its own and a
  // failure is recorded; unguarded, the failure passes to the caller.
  auto run_row = [&](std::size_t r, bool guarded) {
    const long long n = static_cast<long long>(r) + 1;
    auto [parsed, messages] = parse_at(r);
    if (!messages.empty()) {
      refuse_row(n, std::move(messages));
      return;
    }
    charge(kRowRecordBytes + kRowTextCopies * text_bytes(parsed));
    result.valid_rows += 1;
    std::optional<std::size_t> preview_at;
    if (result.preview.size() < PREVIEW_ROWS) {
      Json entry = Json::object();
      entry["row"] = n;
      const Json fields_json = _jsonable(parsed);
      for (const auto& [k, v] : fields_json.items()) entry[k] = v;
      preview_at = result.preview.size();
      result.preview.push_back(std::move(entry));
    }

    std::string outcome;
    if (!guarded) {
      outcome = process_row(*db, dd, entity, parsed, commit, result, n);
    } else {
      // What a failed row may have added before it failed, to take back.
      const Counters before = counters(result);
      dd.begin_row();
      try {
        if (commit) {
          db::with_savepoint(*db, [&] { outcome = process_row(*db, dd, entity, parsed, commit, result, n); });
        } else {
          outcome = process_row(*db, dd, entity, parsed, commit, result, n);
        }
        dd.keep_row();
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        dd.undo_row();
        restore(result, before);
        refuse_row(n, {std::string("import failed: ") + e.what()});
        result.valid_rows -= 1;
        if (preview_at) result.preview[*preview_at]["_status"] = "error";
        return;
      }
    }
    if (preview_at) result.preview[*preview_at]["_status"] = outcome;
    if (outcome == "duplicate") result.duplicates += 1;
    else if (commit) result.imported += 1;
  };

  for (std::size_t from = 0; from < table.row_count(); from += LOOKUP_ROWS) {
    const std::size_t to = std::min(table.row_count(), from + LOOKUP_ROWS);
    look_up(from, to);
    if (!commit) {
      for (std::size_t r = from; r < to; ++r) run_row(r, true);
      continue;
    }
    // A savepoint per row costs two round trips. Rows go in batches under
    // one savepoint; a batch in which any row fails is undone whole (the
    // database, the detector and the result) and replayed row by row, each
    // row in its own savepoint, so the outcome is the same.
    for (std::size_t start = from; start < to; start += kBatchRows) {
      const std::size_t end = std::min(to, start + kBatchRows);
      const Counters before = counters(result);
      dd.begin_row();
      try {
        db::with_savepoint(*db, [&] {
          for (std::size_t r = start; r < end; ++r) run_row(r, false);
        });
        dd.keep_row();
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
        dd.undo_row();
        restore(result, before);
        for (std::size_t r = start; r < end; ++r) run_row(r, true);
      }
    }
  }
  if (commit) db->commit();
  return result;
}

}  // namespace corvance::importer
