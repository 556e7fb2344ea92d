// The shop's routes, each with its worst input. A write's body is the list
// of empty texts at its cap (the costliest shape to parse) unless a valid
// body makes the handler build more; a read's worst is the largest stored
// data it answers: a year of rows (every free text at its width, the rows
// named by id at the longest a body takes: shop_data.h), an item's ten
// 10 MiB photos, a customer's ten 10 MiB documents. A route that calls an
// outside service has a body that makes it call, the service answering at
// its reply cap (outside.h).
#include "route_sweep/sweep_table.h"

#include "api/routers/migration.h"
#include "route_sweep/shop_data.h"

namespace corvance::testing::sweep {

namespace {

Row worst(std::string method, std::string path, Stored stored = Stored::none) {
  return {.method = std::move(method), .path = std::move(path), .send = Send::json_worst, .stored = stored};
}
Row body(std::string method, std::string path, Stored stored, std::string json) {
  return {.method = std::move(method), .path = std::move(path), .send = Send::json, .stored = stored,
          .what = std::move(json)};
}
Row read(std::string path, Stored stored, std::string query = {}) {
  return {.method = "GET", .path = std::move(path), .send = Send::read, .stored = stored, .what = std::move(query)};
}
// A POST without a body whose work is over stored data.
Row act(std::string method, std::string path, Stored stored) {
  return {.method = std::move(method), .path = std::move(path), .send = Send::read, .stored = stored};
}
Row skip(std::string method, std::string path, std::string why) {
  return {.method = std::move(method), .path = std::move(path), .send = Send::skip, .what = std::move(why)};
}
Row form(std::string path, FormInput input, Stored stored = Stored::none) {
  return {.method = "POST", .path = std::move(path), .send = Send::form, .stored = stored, .form = std::move(input)};
}

// An import file at the importer's cap, less its form's own.
constexpr std::size_t kCsvBytes = api::routers::migration::MAX_CSV_BYTES - 4096;

// The whole seeded year (the 365 days before now, in UTC) and a few days
// either side, whatever the day and the time zone.
std::string range(const std::string& from, const std::string& to) {
  return from + "=" + day_back(370) + "&" + to + "=" + day_back(-2);
}

// A CSV file of the most records the importer's cap holds, every one of
// them a row it refuses (no last name).
std::string bad_rows(std::size_t bytes) {
  std::string csv = "first_name,last_name\n";
  csv.reserve(bytes);
  while (csv.size() + 3 <= bytes) csv += "a,\n";
  return csv;
}
// One short line a row: the most records a file of the cap can hold.
std::string short_rows(std::size_t bytes) {
  std::string csv = "first_name\n";
  csv.reserve(bytes);
  while (csv.size() + 2 <= bytes) csv += "a\n";
  return csv;
}

}  // namespace

std::vector<Row> shop_table() {
  const Stored year = Stored::year, photos = Stored::photos, documents = Stored::documents, none = Stored::none;
  return {
      // Customers.
      read("/api/customers", year, "limit=100000"),
      read("/api/customers/search", year, "q=Sweep"),
      skip("GET", "/api/customers/walkin", "no body, answers the one walk-in customer's row"),
      skip("GET", "/api/customers/id-policy", "no body, answers the shop's ID policy (a few settings)"),
      read("/api/customers/{customer_id:int}", documents),
      read("/api/customers/{customer_id:int}/id-status", documents),
      read("/api/customers/{customer_id:int}/profile", year),
      worst("PATCH", "/api/customers/{customer_id:int}"),
      worst("POST", "/api/customers"),
      form("/api/customers/with-id", {.fields = {{"first_name", "Ada"}, {"last_name", "Flood"}},
                                      .file_field = "file", .file_type = "image/jpeg"}),
      worst("POST", "/api/customers/scan-barcode"),
      skip("GET", "/api/customers/scan-barcode/status", "no body, answers whether the decoder is ready"),
      form("/api/customers/scan-barcode-image", {.file_field = "file", .file_type = "image/png"}),
      read("/api/customers/{customer_id:int}/sms-consent", none),
      worst("POST", "/api/customers/{customer_id:int}/sms-consent"),
      worst("POST", "/api/customers/{customer_id:int}/ban"),
      // Items.
      read("/api/items", year, "limit=100000"),
      read("/api/items/forfeited", year),
      skip("GET", "/api/items/next-id", "no body, answers one number"),
      read("/api/items/subcategories", year),
      read("/api/items/photos/{photo_id:int}/image", photos),
      worst("DELETE", "/api/items/photos/{photo_id:int}"),
      read("/api/items/{item_id:int}/photos", photos),
      form("/api/items/{item_id:int}/photos", {.file_field = "files", .file_type = "image/jpeg"}),
      read("/api/items/{item_id:int}", photos),
      worst("POST", "/api/items"),
      worst("PATCH", "/api/items/{item_id:int}"),
      worst("POST", "/api/items/{item_id:int}/police-hold"),
      worst("POST", "/api/items/{item_id:int}/police-hold/extend"),
      worst("POST", "/api/items/{item_id:int}/police-hold/reclaim"),
      worst("POST", "/api/items/{item_id:int}/police-hold/court-release"),
      worst("POST", "/api/items/{item_id:int}/police-hold/clear"),
      // Loans.
      read("/api/loans", year, "limit=100000"),
      skip("GET", "/api/loans/defaults", "no body, answers the loan terms' settings"),
      read("/api/loans/overdue", year),
      read("/api/loans/{loan_id:int}", year),
      read("/api/loans/{loan_id:int}/history", year),
      worst("POST", "/api/loans"),
      worst("POST", "/api/loans/{loan_id:int}/renew"),
      worst("POST", "/api/loans/{loan_id:int}/redeem"),
      worst("POST", "/api/loans/{loan_id:int}/forfeit"),
      worst("POST", "/api/loans/{loan_id:int}/surrender"),
      worst("POST", "/api/loans/{loan_id:int}/payment"),
      worst("POST", "/api/loans/{loan_id:int}/waive-interest"),
      // Employees.
      read("/api/employees", none),
      worst("POST", "/api/employees"),
      skip("GET", "/api/employees/me", "no body, answers the signed-in employee's own row"),
      worst("POST", "/api/employees/authenticate"),
      read("/api/employees/lockouts", none),
      worst("POST", "/api/employees/lockouts/clear"),
      worst("POST", "/api/employees/{employee_id:int}/deactivate"),
      worst("POST", "/api/employees/{employee_id:int}/reactivate"),
      worst("PATCH", "/api/employees/{employee_id:int}/role"),
      worst("POST", "/api/employees/{employee_id:int}/reset-pin"),
      worst("POST", "/api/employees/{employee_id:int}/verify"),
      // Transactions.
      skip("GET", "/api/transactions/sales-tax-rate", "no body, answers one rate"),
      read("/api/transactions", year, range("date_from", "date_to")),
      read("/api/transactions/export.csv", year, range("date_from", "date_to")),
      worst("POST", "/api/transactions/buy"),
      worst("POST", "/api/transactions/buy-ticket"),
      worst("POST", "/api/transactions/sale"),
      worst("POST", "/api/transactions/sale-ticket"),
      worst("POST", "/api/transactions/{transaction_id:int}/refund"),
      // Spot prices.
      read("/api/spot/latest", none),
      worst("POST", "/api/spot/fetch"),
      read("/api/spot/calc", none, "metal=gold&weight_grams=999999&purity=0.999"),
      // Drawer.
      read("/api/drawer/registers", year, "all=true"),
      worst("POST", "/api/drawer/registers"),
      worst("PATCH", "/api/drawer/registers/{register_id:int}"),
      worst("POST", "/api/drawer/open"),
      worst("POST", "/api/drawer/{session_id:int}/close", year),
      worst("POST", "/api/drawer/sessions/{session_id:int}/force-close", year),
      read("/api/drawer/active", year),
      read("/api/drawer/can-cover", year, "amount=100.00"),
      worst("POST", "/api/drawer/events"),
      worst("POST", "/api/drawer/pop"),
      read("/api/drawer/sessions", year, "limit=100000"),
      read("/api/drawer/sessions/{session_id:int}", year),
      // Receipts.
      read("/api/receipts/transaction/{transaction_id:int}", year),
      read("/api/receipts/ticket/{ticket_id}", year),
      read("/api/receipts/loan/{loan_id:int}", year),
      read("/api/receipts/layaway/{layaway_id:int}", year),
      // Backups.
      skip("GET", "/api/backups/status", "no body, answers the backup settings and the last run"),
      worst("PUT", "/api/backups/copy-location"),
      read("/api/backups/list", none),
      worst("POST", "/api/backups/create", year),
      worst("POST", "/api/backups/verify/{filename}", year),
      worst("POST", "/api/backups/test-restore/{filename}", year),
      read("/api/backups/download/{filename}", year),
      // Restoring replaces the database the other shards' floods read; the
      // name names no backup, so its cost is the body and the check.
      [] {
        Row r = worst("POST", "/api/backups/restore/{filename}");
        r.target = "/api/backups/restore/${missing_backup}";
        return r;
      }(),
      form("/api/backups/upload-restore", {.fields = {{"confirm", "false"}}, .file_field = "file",
                                           .file_type = "application/octet-stream"}),
      // Layaways.
      skip("GET", "/api/layaways/defaults", "no body, answers the layaway terms' settings"),
      read("/api/layaways", year),
      read("/api/layaways/{layaway_id:int}", year),
      read("/api/layaways/{layaway_id:int}/payments", year),
      worst("POST", "/api/layaways"),
      worst("POST", "/api/layaways/{layaway_id:int}/payment"),
      worst("POST", "/api/layaways/{layaway_id:int}/pickup"),
      worst("POST", "/api/layaways/{layaway_id:int}/remind"),
      worst("POST", "/api/layaways/{layaway_id:int}/cancel"),
      worst("POST", "/api/layaways/{layaway_id:int}/refund"),
      // LeadsOnline.
      // A day of the year: a hundred tickets.
      read("/api/leads/preview", year, "date=" + day_back(30)),
      [] {
        Row r = act("POST", "/api/leads/generate", Stored::year);
        r.what = "date=" + day_back(30);
        return r;
      }(),
      read("/api/leads", year),
      read("/api/leads/unreported/count", year),
      read("/api/leads/{report_id:int}/download", year),
      worst("POST", "/api/leads/{report_id:int}/submitted"),
      skip("GET", "/api/leads/connection", "no body, answers the LeadsOnline settings"),
      worst("POST", "/api/leads/connection/test"),
      read("/api/leads/unreported", year),
      // Every unreported ticket of the year (a third of them buys);
      // LeadsOnline is not set up in a year's shard (outside.h), so the
      // submission stops once the list is read (its documents' reading has
      // a flood of its own, LeadsFlood).
      body("POST", "/api/leads/submit", year, "{}"),
      worst("POST", "/api/leads/no-transaction-day"),
      // LeadsOnline is asked about the customer; it answers at its cap.
      body("POST", "/api/leads/do-not-buy-check", none, R"({"customer_id":${customer_id}})"),
      // Reports.
      read("/api/reports/summary", year, range("start", "end")),
      read("/api/reports/by-day", year, range("start", "end")),
      read("/api/reports/registers", year, range("start", "end")),
      read("/api/reports/accounting", year, range("start", "end")),
      read("/api/reports/accounting/export.csv", year, range("start", "end")),
      read("/api/reports/loan-book", year),
      read("/api/reports/form-8300", year, range("start", "end")),
      read("/api/reports/sales-tax", year, range("start", "end")),
      read("/api/reports/sales-tax/export.csv", year, range("start", "end")),
      // Firearms.
      read("/api/firearms/status", year),
      read("/api/firearms/events", year, range("start", "end")),
      worst("POST", "/api/firearms/events"),
      read("/api/firearms/export.csv", year, range("start", "end")),
      // Settings.
      read("/api/settings", none),
      worst("PATCH", "/api/settings"),
      skip("GET", "/api/settings/loan-number", "no body, answers one number"),
      worst("POST", "/api/settings/loan-number"),
      skip("GET", "/api/settings/status", "no body, answers whether the shop is set up"),
      worst("POST", "/api/settings/setup"),
      // Refused from the head while the shop has employees (every shop
      // past its first start): the form is never read.
      form("/api/settings/first-run-restore", {.file_field = "file", .file_type = "application/octet-stream"}),
      // Audit.
      read("/api/audit", year, "limit=100000&" + range("start", "end")),
      read("/api/audit/export.csv", year, range("start", "end")),
      // Documents.
      form("/api/customers/{customer_id:int}/documents",
           {.fields = {{"doc_type", "id"}}, .file_field = "file", .file_type = "image/jpeg"}),
      read("/api/customers/{customer_id:int}/documents", documents),
      read("/api/documents/{doc_id:int}/image", documents),
      act("POST", "/api/customers/{customer_id:int}/dossier", documents),
      skip("GET", "/api/documents/security", "no body, answers whether the key is set and how many are sealed"),
      act("POST", "/api/documents/encrypt-existing", documents),
      act("POST", "/api/documents/purge-expired", documents),
      // Texts.
      skip("GET", "/api/sms/status", "no body, answers the text settings"),
      read("/api/sms/usage", year, "months=36"),
      worst("PATCH", "/api/sms/settings"),
      read("/api/sms/messages", year, "limit=100000"),
      act("POST", "/api/sms/refresh-status", year),
      worst("POST", "/api/sms/loans/{loan_id:int}/remind"),
      act("POST", "/api/sms/run-reminders", year),
      // eBay.
      skip("GET", "/api/ebay/status", "no body, answers whether eBay is connected"),
      read("/api/ebay/items/{item_id:int}/listing", photos),
      // Without uploads the draft is written from the saved photos, the
      // item's ten of 10 MiB; Claude is a fake on loopback.
      act("POST", "/api/ebay/items/{item_id:int}/generate", photos),
      worst("PATCH", "/api/ebay/listings/{listing_id:int}"),
      act("POST", "/api/ebay/listings/{listing_id:int}/publish", photos),
      skip("GET", "/api/ebay/connection", "no body, answers the eBay connection's settings"),
      worst("PUT", "/api/ebay/connection/app"),
      worst("POST", "/api/ebay/connection/connect"),
      // eBay answers the code's exchange with a token at its cap.
      body("POST", "/api/ebay/connection/exchange", none, R"({"code":"SWEEP-CODE"})"),
      worst("POST", "/api/ebay/connection/disconnect"),
      worst("PUT", "/api/ebay/selling-setup"),
      // eBay answers each of the seller's four lists at its cap.
      read("/api/ebay/selling-setup/options", none),
      // Import.
      skip("GET", "/api/migration/fields/{entity}", "no body, answers a fixed list of fields"),
      form("/api/migration/analyze", {.fields = {{"entity", "customers"}}, .file_field = "file",
                                      .file_type = "text/csv", .file_bytes = kCsvBytes, .file = short_rows}),
      form("/api/migration/import",
           {.fields = {{"entity", "customers"},
                       {"mapping", R"({"first_name":"first_name","last_name":"last_name"})"},
                       {"commit", "false"}},
            .file_field = "file", .file_type = "text/csv", .file_bytes = kCsvBytes, .file = bad_rows}),
      // Outside services' settings.
      skip("GET", "/api/integrations", "no body, answers the services' settings"),
      worst("PATCH", "/api/integrations"),
      // Each check of the saved account, the service answering at its cap.
      body("POST", "/api/integrations/anthropic/test", none, "{}"),
      body("POST", "/api/integrations/twilio/test", none, "{}"),
      body("POST", "/api/integrations/textbee/test", none, "{}"),
      body("POST", "/api/integrations/leads/test", none, "{}"),
      // The shop's certificate.
      skip("GET", "/api/tls/ca.crt", "no body, answers the CA certificate's file"),
      skip("GET", "/api/tls/ca.mobileconfig", "no body, answers a profile of the CA certificate"),
      skip("GET", "/api/tls/info", "no body, answers the certificate's names"),
      skip("GET", "/api/tls/qr.svg", "no body, answers a QR code of the shop's address"),
      skip("GET", "/api/tls/trust", "no body, answers the trust page"),
      // The end-user agreement.
      skip("GET", "/api/eula/status", "no body, answers whether it was accepted"),
      worst("POST", "/api/eula/accept"),
      // The recovery key.
      skip("GET", "/api/recovery/status", "no body, answers whether the key was saved"),
      skip("GET", "/api/recovery/key", "no body, answers the one key"),
      worst("POST", "/api/recovery/key"),
      worst("POST", "/api/recovery/acknowledge"),
      // Store credit.
      read("/api/store-credit/{customer_id:int}", year),
      worst("POST", "/api/store-credit/{customer_id:int}/issue"),
      worst("POST", "/api/store-credit/{customer_id:int}/adjust"),
      read("/api/store-credit", year),
      // The shop floor.
      read("/api/shopfloor/timeclock/me", year),
      worst("POST", "/api/shopfloor/timeclock/in"),
      worst("POST", "/api/shopfloor/timeclock/out"),
      read("/api/shopfloor/timeclock", year, range("start", "end")),
      worst("PATCH", "/api/shopfloor/timeclock/{entry_id:int}"),
      read("/api/shopfloor/wants", year),
      worst("POST", "/api/shopfloor/wants"),
      [] {
        Row r = worst("PATCH", "/api/shopfloor/wants/{entry_id:int}");
        r.target = "/api/shopfloor/wants/${want_id}";
        return r;
      }(),
      // A text to the customer, its message the most a text carries (1,600
      // characters: a longer one the carrier refuses, a cheaper answer);
      // the carrier answers at its cap.
      [] {
        Row r = body("POST", "/api/shopfloor/wants/{entry_id:int}/notify", none,
                     R"({"item_id":${item_id},"message":")" + std::string(1600, 'n') + R"("})");
        r.target = "/api/shopfloor/wants/${want_id}/notify";
        return r;
      }(),
      body("POST", "/api/shopfloor/review-request", none, R"({"customer_id":${customer_id}})"),
      // The Hub link.
      skip("GET", "/api/sync/status", "no body, answers the link's state"),
      worst("POST", "/api/sync/pair"),
      worst("POST", "/api/sync/unpair"),
      worst("POST", "/api/sync/now"),
      read("/api/sync/remote/items", none, "q=a&limit=500"),
      read("/api/sync/bans/check", none, "customer_id=${customer_id}"),
      read("/api/sync/remote/customers", none, "q=a&limit=200"),
      // Health.
      skip("GET", "/api/health", "no body, answers a fixed text"),
  };
}

}  // namespace corvance::testing::sweep
