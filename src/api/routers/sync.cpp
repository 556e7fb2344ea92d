#include "api/routers/sync.h"

#include <algorithm>
#include <thread>

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/text.h"
#include "db/repository/audit_repo.h"
#include "db/repository/customer_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/sync/bans.h"
#include "integrations/sync/link.h"

namespace corvance::api::routers::sync {

namespace {

namespace link = corvance::sync::link;

struct PairRequest {
  static constexpr std::string_view model_name = "PairRequest";
  std::string link_key{};
  std::string store_name = "";
  static constexpr auto fields() {
    using M = PairRequest;
    return std::tuple{field("link_key", &M::link_key, required),
                      field("store_name", &M::store_name)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid};
  static PairRequest parse(Input& in) { return parse_model<PairRequest>(in); }
};

bool _is_manager(const db::Employee& e) {
  return e.role == db::EmployeeRole::admin || e.role == db::EmployeeRole::manager;
}

std::optional<std::string> peer(const Request& req) {
  if (req.remote_addr.empty()) return std::nullopt;
  return req.remote_addr;
}

Json data_object(const db::Field& f) {
  Json d = Json::parse(f.text());
  return d.is_object() ? d : Json::object();
}

Response sync_status(Request& req) {
  auth::get_current_employee(req);
  return json_response(link::status());
}

Response sync_pair(Request& req) {
  const db::Employee admin = auth::require_admin(req);
  Input in(req);
  const PairRequest body = PairRequest::parse(in);
  in.finish();
  if (link::is_paired()) throw HttpError(409, link::ALREADY_LINKED);
  std::string name = text::trim(body.store_name);
  if (name.empty()) name = settings_repo::get_setting("shop_name").value_or("");
  if (name.empty()) name = "Store";
  Json reply;
  try {
    reply = link::pair(body.link_key, name);
  } catch (const link::PairingConflict& e) {
    // A second click while the first pairing runs, or one that came after.
    throw HttpError(409, e.what());
  } catch (const link::HubError& e) {
    throw HttpError(400, e.what());
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  } catch (const DomainError& e) {
    throw HttpError(400, e.what());
  }
  auto text_of = [&](const char* k) {
    auto it = reply.find(k);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  audit_repo::record({.action = "sync.pair",
                      .employee_id = admin.id,
                      .entity_type = "sync",
                      .detail = "Linked to Hub '" + text_of("hub_name") + "' as store " + text_of("store_code"),
                      .ip_address = peer(req)});
  std::thread([] { link::run_cycle("pair"); }).detach();
  return json_response(link::status());
}

Response sync_unpair(Request& req) {
  const db::Employee admin = auth::require_admin(req);
  const std::string hub_url = link::config().hub_url;
  link::unpair();
  audit_repo::record({.action = "sync.unpair",
                      .employee_id = admin.id,
                      .entity_type = "sync",
                      .detail = "Unlinked from Hub " + hub_url,
                      .ip_address = peer(req)});
  return json_response(link::status());
}

Response sync_now(Request& req) {
  auth::require_manager(req);
  Json result = link::run_cycle("manual");
  return json_response(Json{{"result", std::move(result)}, {"status", link::status()}});
}

Response remote_items(Request& req) {
  const db::Employee who = auth::get_current_employee(req);
  Input in(req);
  const std::string q = in.query_or<std::string>("q", "");
  const std::string store = in.query_or<std::string>("store", "");
  const std::string status = in.query_or<std::string>("status", "for_sale");
  const long long limit = in.query_or<long long>("limit", 200);
  in.finish();

  std::vector<std::string> conds{"d.doc_type = 'item'"};
  db::Params params{std::to_string(std::min(500LL, std::max(1LL, limit)))};
  auto param = [&](std::string v) {
    params.push_back(std::move(v));
    return "$" + std::to_string(params.size());
  };
  const std::string t = text::trim(q);
  if (!t.empty()) {
    const std::string like = param("%" + t + "%");
    const std::string exact = param(t);
    conds.push_back("(d.data->>'description' ILIKE " + like + " OR d.data->>'brand' ILIKE " + like +
                    " OR d.data->>'model' ILIKE " + like + " OR d.data->>'serial_number' ILIKE " + like +
                    " OR d.data->>'sub_category' ILIKE " + like + " OR d.data->>'local_id' = " + exact + ")");
  }
  if (!store.empty()) conds.push_back("s.code = " + param(store));
  if (status == "for_sale") conds.push_back("d.data->>'status' IN ('available','listed_ebay')");
  else if (!status.empty() && status != "all") conds.push_back("d.data->>'status' = " + param(status));
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];

  const db::Result rows = db::with_session(nullptr, [&](db::Session& s) {
    return s.exec(
        "SELECT d.global_id::text AS gid, d.data::text AS data, d.received_at, s.code AS store_code, "
        "s.name AS store_name FROM sync_remote.documents d JOIN sync_remote.stores s ON s.store_id = d.owner_store "
        "WHERE " + where + " ORDER BY (d.data->>'acquired_at') DESC NULLS LAST LIMIT $1",
        params);
  });
  const bool show_cost = _is_manager(who);
  Json items = Json::array();
  for (const auto& r : rows) {
    Json row{{"id", r["gid"].text()},
             {"store_code", r["store_code"].text()},
             {"store_name", r["store_name"].text()},
             {"as_of", to_iso(r["received_at"].timestamp())}};
    Json data = data_object(r["data"]);
    if (!show_cost) data.erase("cost_basis");
    for (auto it = data.begin(); it != data.end(); ++it) row[it.key()] = it.value();
    items.push_back(std::move(row));
  }
  return json_response(Json{{"items", std::move(items)}, {"show_cost", show_cost}});
}

Response ban_check(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long customer_id = in.query_required<long long>("customer_id");
  in.finish();
  const auto customer = customer_repo::get_customer_by_id(customer_id);
  if (!customer) throw HttpError(404, "Customer not found");
  return json_response(bans::check(*customer).to_json());
}

Response remote_customers(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const std::string q = in.query_or<std::string>("q", "");
  const bool banned_only = in.query_or<bool>("banned_only", false);
  const long long limit = in.query_or<long long>("limit", 50);
  in.finish();

  std::string where = "d.doc_type = 'customer'";
  db::Params params{std::to_string(std::min(200LL, std::max(1LL, limit)))};
  const std::string t = text::trim(q);
  if (!t.empty()) {
    params.push_back("%" + t + "%");
    where += " AND ((d.data->>'first_name') || ' ' || (d.data->>'last_name') ILIKE $2 OR d.data->>'phone' ILIKE $2)";
  }
  if (banned_only) where += " AND (d.data->>'is_banned')::boolean";
  const db::Result rows = db::with_session(nullptr, [&](db::Session& s) {
    return s.exec(
        "SELECT d.global_id::text AS gid, d.data::text AS data, s.code AS store_code, s.name AS store_name "
        "FROM sync_remote.documents d JOIN sync_remote.stores s ON s.store_id = d.owner_store WHERE " + where +
            " ORDER BY d.data->>'last_name', d.data->>'first_name' LIMIT $1",
        params);
  });
  Json customers = Json::array();
  for (const auto& r : rows) {
    const Json data = data_object(r["data"]);
    Json row{{"id", r["gid"].text()}, {"store_code", r["store_code"].text()}, {"store_name", r["store_name"].text()}};
    // Only these members of another store's customer leave this route.
    for (const char* k : {"first_name", "last_name", "city", "state", "phone", "is_banned", "is_vip", "id_type", "id_last4"}) {
      auto it = data.find(k);
      row[k] = it == data.end() ? Json(nullptr) : *it;
    }
    customers.push_back(std::move(row));
  }
  return json_response(Json{{"customers", std::move(customers)}});
}

}  // namespace

Router router() {
  return Router{
      {"GET", "/status", sync_status},
      {"POST", "/pair", sync_pair, {.body = body<PairRequest>()}},
      {"POST", "/unpair", sync_unpair},
      {"POST", "/now", sync_now},
      {"GET", "/remote/items", remote_items,
       {.query = {param<std::string>("q"), param<std::string>("store"), param<std::string>("status"),
                  param<long long>("limit")}}},
      {"GET", "/bans/check", ban_check, {.query = {param<long long>("customer_id", true)}}},
      {"GET", "/remote/customers", remote_customers,
       {.query = {param<std::string>("q"), param<bool>("banned_only"), param<long long>("limit")}}},
  };
}

}  // namespace corvance::api::routers::sync
