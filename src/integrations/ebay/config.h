#pragma once
// Which eBay environment this install talks to, its developer keyset, the
// endpoints, the scopes asked of a seller and how far the shop's seller
// set-up has got. Everything is read afresh from settings and secrets on
// every call; nothing here writes.
//
// Hosts come from the environment for tests and proxies: EBAY_API_BASE,
// EBAY_AUTH_BASE, EBAY_MEDIA_BASE and EBAY_GRAPHQL_URL each replace the
// host of both the sandbox and the production address.
#include <string>
#include <utility>
#include <vector>

#include "db/session.h"

namespace corvance::ebay_config {

// Base API scope, sell.inventory, sell.account, sell.inventory.mapping.
extern const std::string SCOPES;
extern const std::string API_SCOPE;
// The four seller set-up keys, in their fixed order.
const std::vector<std::string>& SELLING_KEYS();

struct Endpoints {
  std::string auth;   // consent page
  std::string token;  // OAuth token endpoint
  std::string api;    // API host, no trailing "/"
};

// "production" when the setting begins with "prod" (any case), else "sandbox".
std::string environment(db::Session* db = nullptr);
Endpoints endpoints(db::Session* db = nullptr);
// The API host of an environment, honouring EBAY_API_BASE.
std::string api_base(const std::string& environment);
// The Media API root (EBAY_MEDIA_BASE replaces its host).
std::string media_base();
// The listing-preview GraphQL gateway (EBAY_GRAPHQL_URL replaces it whole).
std::string graphql_url();

std::string app_id(db::Session* db = nullptr);
std::string ru_name(db::Session* db = nullptr);
std::string cert_id(db::Session* db = nullptr);
// (key, trimmed value) for each of SELLING_KEYS, in order.
std::vector<std::pair<std::string, std::string>> selling_setup(db::Session* db = nullptr);
// The plain-words names of the set-up items still empty, in key order.
std::vector<std::string> selling_setup_missing(db::Session* db = nullptr);
bool is_app_configured(db::Session* db = nullptr);
// True once a token record is stored (its content is not examined).
bool is_connected(db::Session* db = nullptr);

}  // namespace corvance::ebay_config
