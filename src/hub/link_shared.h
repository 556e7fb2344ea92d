#pragma once
// What the store API's own files share: the opened bodies of signed calls,
// the sealed reply text, the check stored texts pass, the Hub's addresses
// and the pairing answer's model. Not for use outside src/hub/link*.cpp.
#include <string>
#include <string_view>
#include <vector>

#include "api/model.h"
#include "hub/linkapi.h"
#include "integrations/sync/docs_reader.h"

namespace corvance::hub_linkapi {

// The opened body of a signed call, which must be a JSON object (anything
// else is refused: 400 NOT_AN_OBJECT); the refusals of _open.
Json opened_object(const api::Request& req, const hub::Node& node);
// As opened_object, for a body that lists documents: each document's data
// stays the text it came as, and the documents past `most_docs` are
// checked but not built (sync::read_docs). The body is opened where it
// lies: the request's body is its plain text afterwards, and `binding`
// what ties the reply to the sealed request (seal::reply_binding), taken
// before.
sync::DocsText opened_docs(api::Request& req, const hub::Node& node, std::size_t most_docs, std::string& binding);
// Status 200, `json` (JSON text) sealed for the reply to this request.
api::Response reply_text(const api::Request& req, std::string_view key, const std::string& json);
// The same for a request whose body was opened in place (opened_docs).
api::Response reply_text(std::string_view key, const std::string& json, const api::Request& req,
                         std::string_view binding);

// Whether compact JSON text holds an escaped NUL character.
bool escapes_nul(std::string_view json);
// The addresses the Hub gives stores (hub_relay::link_urls).
std::vector<std::string> urls();

// Read by company_key(), and prefetched by the feed in the same exchange.
inline constexpr std::string_view kCompanyKey = "SELECT value FROM hub_settings WHERE key = 'company_key'";

// The pairing answer: the Hub's reply sealed to the store's pairing key,
// base64.
struct PairReplyOut {
  static constexpr std::string_view model_name = "LinkPairReply";
  std::string box{};
  static constexpr auto fields() { return std::tuple{api::field("box", &PairReplyOut::box)}; }
  static constexpr api::ModelRules rules{.answer = true};
};

}  // namespace corvance::hub_linkapi
