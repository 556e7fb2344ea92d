#pragma once
// Client of the LeadsOnline pawn ticket web service (SOAP 1.1,
// document/literal, one HTTPS endpoint per environment): credential
// resolution and the login check. Nothing here throws for a missing
// configuration or a failed exchange; results say what happened.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvance::soap_client {

using Json = nlohmann::ordered_json;

inline constexpr const char* LEADS_NS = "https://www.leadsonline.com/";

struct LeadsCreds {
  std::string store_id;
  std::string username;
  std::string password;
  std::string environment = "sandbox";  // "sandbox" or "production"
  std::string endpoint;
};

// The service address of an environment. LEADS_SANDBOX_URL and
// LEADS_PRODUCTION_URL override the published ones (tests use loopback fakes).
std::string endpoint_for(const std::string& environment);

struct CredOverrides {
  std::optional<std::string> store_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> environment;
};
// Given values win; missing or empty ones come from the saved settings and
// the saved password (each with its environment fallback).
LeadsCreds resolve_creds(const CredOverrides& given = {});
// Store id, user name and password all non-empty.
bool is_configured(const std::optional<LeadsCreds>& creds = std::nullopt);

// CheckLogin: {"ok", "error_code", "error_response", "raw", ["error"]}, or
// the not-configured record {"ok": false, "skipped": true, "error", "raw"}.
Json check_login(const std::optional<LeadsCreds>& creds = std::nullopt, double timeout_seconds = 30);

// XML text escaping for element text.
std::string esc(const std::string& value);

}  // namespace corvance::soap_client
