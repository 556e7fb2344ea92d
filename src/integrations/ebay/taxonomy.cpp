/*
 * Makes one GET for a listing title and returns the first usable category id in the reply. The
 * title is cleaned first and a token fetched next, and either one coming back empty ends the call
 * before the request is built.
 */
#include "integrations/ebay/taxonomy.h"

#include "core/unicode.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/config.h"
#include "integrations/ebay/oauth.h"

namespace corvance::ebay_taxonomy {

std::optional<std::string> suggest_category_id(const std::optional<std::string>& query,
                                               db::Session* db) {
  // Stripped before it is cut, so leading blanks don't use up the 350. An absent title becomes ""
  // and leaves by the same exit as a blank one.
  std::string q = ebay_common::cut(unicode::strip(query.value_or("")), 350);
  if (q.empty()) return std::nullopt;
  auto token = ebay_oauth::app_access_token(db);
  if (!token || token->empty()) return std::nullopt;

  http::Request req;
  req.url = ebay_config::endpoints(db).api + "/commerce/taxonomy/v1/category_tree/" + US_TREE_ID +
            "/get_category_suggestions?q=" + ebay_common::form_encode(q);
  req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  req.limits = http::api_call(30, kMostReplyBytes);
  ebay_common::Json body;
  // A suggestion is a help, never a reason to fail: any failure is none.
  try {
    http::Response res = ebay_common::send(req);
    if (res.status >= 300) return std::nullopt;
    body = ebay_common::parse_body(res.body);
  } catch (const ebay_common::ServiceCallError&) {
    return std::nullopt;
  }
  if (!body.is_object() || !body.contains("categorySuggestions") ||
      !body["categorySuggestions"].is_array())
    return std::nullopt;
  for (const auto& s : body["categorySuggestions"]) {
    // An entry of another shape, or one whose id is empty, is passed over so that a later one can
    // still be used.
    if (!s.is_object() || !s.contains("category") || !s["category"].is_object()) continue;
    std::string id = ebay_common::text_of(s["category"], "categoryId");
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace corvance::ebay_taxonomy
