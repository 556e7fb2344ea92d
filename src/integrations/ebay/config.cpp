#include "integrations/ebay/config.h"

#include "core/env.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance::ebay_config {

const std::string API_SCOPE = "https://api.ebay.com/oauth/api_scope";
const std::string SCOPES = API_SCOPE + " " + API_SCOPE + "/sell.inventory " + API_SCOPE +
                           "/sell.account " + API_SCOPE + "/sell.inventory.mapping";

namespace {

const std::vector<std::pair<std::string, std::string>>& setup_names() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"ebay_fulfillment_policy_id", "a shipping policy"},
      {"ebay_payment_policy_id", "a payment policy"},
      {"ebay_return_policy_id", "a return policy"},
      {"ebay_location_key", "a shipping-from location"},
  };
  return names;
}

std::string setting(const std::string& key, db::Session* db) {
  return settings_repo::get_setting(key, std::nullopt, db).value_or("");
}

}  // namespace

const std::vector<std::string>& SELLING_KEYS() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& [k, _] : setup_names()) out.push_back(k);
    return out;
  }();
  return keys;
}

std::string environment(db::Session* db) {
  std::string v = text::lower(setting("ebay_environment", db));
  return v.rfind("prod", 0) == 0 ? "production" : "sandbox";
}

std::string api_base(const std::string& environment) {
  return env::base_url("EBAY_API_BASE", environment == "production" ? "https://api.ebay.com"
                                                                    : "https://api.sandbox.ebay.com");
}

Endpoints endpoints(db::Session* db) {
  std::string envname = environment(db);
  std::string auth = env::base_url("EBAY_AUTH_BASE", envname == "production"
                                                         ? "https://auth.ebay.com"
                                                         : "https://auth.sandbox.ebay.com");
  std::string api = api_base(envname);
  return {auth + "/oauth2/authorize", api + "/identity/v1/oauth2/token", api};
}

std::string media_base() {
  return env::base_url("EBAY_MEDIA_BASE", "https://apim.ebay.com") + "/commerce/media/v1_beta";
}

std::string graphql_url() {
  return env::get_or("EBAY_GRAPHQL_URL", "https://graphqlapi.ebay.com/graphql");
}

std::string app_id(db::Session* db) { return unicode::strip(setting("ebay_app_id", db)); }
std::string ru_name(db::Session* db) { return unicode::strip(setting("ebay_ru_name", db)); }
std::string cert_id(db::Session* db) {
  return unicode::strip(secrets_repo::get_secret("ebay_cert_id", db));
}

std::vector<std::pair<std::string, std::string>> selling_setup(db::Session* db) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& key : SELLING_KEYS()) out.emplace_back(key, unicode::strip(setting(key, db)));
  return out;
}

std::vector<std::string> selling_setup_missing(db::Session* db) {
  auto setup = selling_setup(db);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < setup.size(); ++i)
    if (setup[i].second.empty()) out.push_back(setup_names()[i].second);
  return out;
}

bool is_app_configured(db::Session* db) {
  return !app_id(db).empty() && !cert_id(db).empty() && !ru_name(db).empty();
}

bool is_connected(db::Session* db) {
  return !secrets_repo::get_secret("ebay_oauth_token", db).empty();
}

}  // namespace corvance::ebay_config
