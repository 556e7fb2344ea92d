/*
 * Answers HTTP requests in place of the outside services, with bodies padded to just under the
 * size limits of the clients that read them, and writes the database rows and secrets those
 * clients need. serve_outside ties paths to handlers. A padded body is built at the first request
 * for it, then kept by its handler and streamed from that one copy, so later requests cost no
 * rebuilding. The SOAP handler keeps one such body per method behind a mutex. set_up_outside
 * commits its settings first and stores the secrets afterwards.
 */
#include "route_sweep/outside.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "db/repository/secrets_repo.h"
#include "db/session.h"
#include "integrations/ai/anthropic_config.h"
#include "integrations/ai/ebay_lister.h"
#include "integrations/ebay/client.h"
#include "integrations/ebay/listing_preview.h"
#include "integrations/ebay/media.h"
#include "integrations/ebay/oauth.h"
#include "integrations/ebay/selling_options.h"
#include "integrations/ebay/taxonomy.h"
#include "integrations/kitco/fetcher.h"
#include "integrations/sms/textbee_client.h"
#include "integrations/sms/twilio_client.h"
#include "integrations/http_client.h"
#include "integrations/leads/soap_client.h"
#include "route_sweep/flood.h"

namespace corvance::testing::sweep {

namespace {

using Json = nlohmann::json;

// What a client reads of an answer's body: the cap it reads against, less
// a little so the whole answer is read.
std::size_t under(std::size_t cap) { return cap - 1024; }

// `fields`, and beside them a list of empty texts up to `bytes`.
std::string json_of(const Json& fields, std::size_t bytes) {
  // `fields` must be a JSON object shorter than `bytes`: the filler is spliced in as one more
  // member, and its length is an unsigned subtraction that would wrap if the fields were longer.
  std::string out = fields.dump();
  // Takes off the closing brace so another member can follow; the return puts it back.
  out.pop_back();
  // An empty object leaves only the opening brace here, and a comma straight after it would not be
  // valid JSON.
  out += fields.empty() ? "\"sweep\":" : ",\"sweep\":";
  // The 1 keeps room for the closing brace. With `bytes` 100 and fields {"a":1}, `out` holds 6
  // characters without the brace and 15 with the new key, so the filler is asked for 84.
  out += empty_texts(bytes - out.size() - 1);
  return out + "}";
}

// Empty elements up to `bytes`, in an element of `name`.
std::string elements(const std::string& name, std::size_t bytes) {
  // The loop adds an element only while it and the closing tag (the name and 3 characters) still
  // end below `bytes`, so the result falls 1 to 4 bytes short. For "sweep" and 40: the opening tag
  // is 7, six elements bring it to 31, and the closing tag's 8 make 39. A `bytes` too small for
  // one element gives just the two tags.
  std::string out = "<" + name + ">";
  while (out.size() + 4 + name.size() + 3 < bytes) out += "<p/>";
  return out + "</" + name + ">";
}

// An answer made once, at its first call, and sent from where it is kept
// (never copied per request).
using Made = std::shared_ptr<const std::string>;
void send(httplib::Response& res, const Made& body, const char* type, int status = 200) {
  res.status = status;
  // The server calls the provider after the handler has returned, so the lambda holds its own
  // shared pointer to keep the text alive until the answer is sent.
  res.set_content_provider(body->size(), type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // The server asks again with a higher offset until the announced size
                             // is sent; the min keeps a piece from running past the text's end.
                             sink.write(body->data() + offset, std::min(length, body->size() - offset));
                             return true;
                           });
}
// Turns `make`, a function giving a body, into a handler that runs it at the first request rather
// than at registration, so a route that is not called costs no memory.
template <class Make>
httplib::Server::Handler answer(Make make, const char* type = "application/json", int status = 200) {
  // A handler must be copyable and a once_flag is not, so both the flag and the body sit behind
  // shared pointers. Copies of the handler then share one flag and one body.
  auto once = std::make_shared<std::once_flag>();
  auto made = std::make_shared<Made>();
  return [=](const httplib::Request&, httplib::Response& res) {
    // Requests arrive on several threads: one builds while the others wait here, and all then read
    // the finished body. If `make` throws, the flag stays unset and the next request tries again.
    std::call_once(*once, [&] { *made = std::make_shared<const std::string>(make()); });
    send(res, *made, type, status);
  };
}

// A list of the seller's entries, `list` of `id_key`s and names, up to the
// cap: the more entries, the more a client builds of them.
std::string seller_list(const char* list, const char* id_key) {
  const std::size_t bytes = under(ebay_options::kMostListReply);
  std::string out = std::string("{\"total\":0,\"") + list + "\":[";
  for (long long n = 1;; ++n) {
    // The quotes in the name are escaped in the JSON, so the client has unescaping to do for each
    // entry, and the running number makes each id and name distinct.
    std::string entry = Json{{id_key, std::to_string(100000000 + n)},
                             {"name", "Sweep \"" + std::to_string(n) + "\" " + std::string(40, 'n')}}
                            .dump();
    // The 3 covers a comma and the two closing characters. Stopping before the entry is added,
    // rather than cutting the text at the limit, keeps the list whole and parseable.
    if (out.size() + entry.size() + 3 > bytes) break;
    if (n > 1) out += ',';
    out += entry;
  }
  return out + "]}";
}

// LeadsOnline's answer to `method`, each at its method's cap.
std::string soap_answer(const std::string& method) {
  // The limit hangs on the method, so a new method with its own limit needs its case here; the
  // others share the general one.
  const std::size_t bytes =
      under(method == "SubmitTransaction" ? soap_client::kMostSubmitReply : soap_client::kMostReply);
  // The element names are derived from the method: SubmitTransaction gives
  // SubmitTransactionResponse around SubmitTransactionResult. Error code 0 goes out for whatever
  // method is named.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" +
      method + "Response xmlns=\"http://www.leadsonline.com/\"><" + method +
      "Result><errorCode>0</errorCode><errorResponse>OK</errorResponse></" + method + "Result>";
  const std::string tail = "</" + method + "Response></soap:Body></soap:Envelope>";
  // The envelope's own length comes off first, so the filler fits between head and tail and the
  // whole stays under the limit.
  return head + elements("sweep", bytes - head.size() - tail.size()) + tail;
}

}  // namespace

void serve_outside(httplib::Server& http) {
  // Claude: a draft whose description fills the answer, and the model list
  // a key's check reads.
  http.Post("/v1/messages", answer([] {
              // The 4096 bytes held back leave room for the draft's other fields and the message
              // around them. The description is plain letters, which need no escaping, so its
              // length does not grow.
              const Json draft{{"title", "Camera"},
                               {"ebay_category", "31388 - Digital Cameras"},
                               {"description", std::string(under(ebay_lister::kMostReply) - 4096, 'n')},
                               {"keywords", {"camera"}}};
              // The draft travels as a text inside the message, JSON within JSON, so the client
              // parses twice: first the message, then its text.
              return Json{{"id", "msg_sweep"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"content", {{{"type", "text"}, {"text", draft.dump()}}}},
                          {"stop_reason", "end_turn"}}
                  .dump();
            }));
  http.Get("/v1/models", answer([] {
             return json_of({{"data", {{{"type", "model"}, {"id", "claude-sonnet-4-5"}}}}, {"has_more", false}},
                            under(anthropic_config::kMostVerifyReply));
           }));
  // The gold price service.
  http.Get(R"(/(XAU|XAG|XPT|XPD)/USD)", answer([] {
             return json_of({{"metal", "XAU"}, {"currency", "USD"}, {"price", 2345.67}, {"timestamp", 1767225600}},
                            under(fetcher::kMostReplyBytes));
           }));
  // Twilio: the account a check reads, a text sent, a text's state.
  http.Get(R"(/Accounts/([^/]+)\.json)", answer([] {
             // This sid is the account id set_up_outside stores as a secret.
             return json_of({{"sid", "ACsweep"}, {"status", "active"}, {"friendly_name", "Sweep"}}, under(twilio_client::kMostReplyBytes));
           }));
  http.Post(R"(/Accounts/([^/]+)/Messages\.json)",
            answer([] { return json_of({{"sid", "SMsweep"}, {"status", "queued"}}, under(twilio_client::kMostReplyBytes)); },
                   "application/json", 201));
  http.Get(R"(/Accounts/([^/]+)/Messages/([^/]+)\.json)",
           answer([] { return json_of({{"sid", "SMsweep"}, {"status", "delivered"}}, under(twilio_client::kMostReplyBytes)); }));
  // textbee: the gateway's devices and a text sent.
  http.Get(R"(/api/v1/gateway/devices)", answer([] {
             return json_of({{"data", {{{"_id", "dev-sweep"}, {"enabled", true}, {"model", "Pixel"}}}}}, under(textbee_client::kMostReplyBytes));
           }));
  // The open middle of the pattern takes whatever path stands between the gateway and send-sms,
  // such as one naming a device.
  http.Post(R"(/api/v1/gateway/.*send-sms)", answer([] {
              return json_of({{"data", {{"success", true}, {"smsBatchId", "batch-sweep"}}}}, under(textbee_client::kMostReplyBytes));
            }));
  // eBay: a code exchanged for a token, the seller's lists, a category's
  // suggestions and a listing's preview.
  http.Post("/identity/v1/oauth2/token", answer([] {
              return json_of({{"access_token", "SWEEP-TOKEN"},
                              {"expires_in", 7200},
                              {"refresh_token", "SWEEP-REFRESH"},
                              {"refresh_token_expires_in", 47304000},
                              {"token_type", "User Access Token"}},
                             under(ebay_oauth::kMostTokenReply));
            }));
  http.Get("/sell/account/v1/fulfillment_policy",
           answer([] { return seller_list("fulfillmentPolicies", "fulfillmentPolicyId"); }));
  http.Get("/sell/account/v1/payment_policy",
           answer([] { return seller_list("paymentPolicies", "paymentPolicyId"); }));
  http.Get("/sell/account/v1/return_policy",
           answer([] { return seller_list("returnPolicies", "returnPolicyId"); }));
  http.Get("/sell/inventory/v1/location", answer([] { return seller_list("locations", "merchantLocationKey"); }));
  http.Get(R"(/commerce/taxonomy/v1/category_tree/.*)", answer([] {
             return json_of({{"categorySuggestions",
                              {{{"category", {{"categoryId", "31388"}, {"categoryName", "Digital Cameras"}}}}}}},
                            under(ebay_taxonomy::kMostReplyBytes));
           }));
  http.Post("/graphql", answer([] { return json_of({{"data", Json::object()}}, under(listing_preview::kMostReplyBytes)); }));
  // A publish: every photo's upload taken as the media API takes it (its
  // own smaller cap), the inventory item, the offer and the listing.
  http.Post("/commerce/media/v1_beta/image/create_image_from_file",
            answer([] { return json_of({{"imageUrl", "https://i.ebayimg.com/sweep.jpg"}}, under(ebay_media::kMostReplyBytes)); },
                   "application/json", 201));
  // The sandbox hosts pictures through the Trading API.
  http.Post("/ws/api.dll", answer(
                               [] {
                                 const std::string head =
                                     "<?xml version=\"1.0\" encoding=\"utf-8\"?><UploadSiteHostedPicturesResponse "
                                     "xmlns=\"urn:ebay:apis:eBLBaseComponents\"><Ack>Success</Ack>"
                                     "<SiteHostedPictureDetails><FullURL>https://i.ebayimg.com/sweep.jpg</FullURL>"
                                     "</SiteHostedPictureDetails>";
                                 const std::string tail = "</UploadSiteHostedPicturesResponse>";
                                 return head +
                                        elements("Sweep", under(ebay_media::kMostReplyBytes) - head.size() -
                                                              tail.size()) +
                                        tail;
                               },
                               "text/xml"));
  http.Put(R"(/sell/inventory/v1/inventory_item/.*)",
           [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  http.Get("/sell/inventory/v1/offer",
           answer([] { return json_of({{"errors", {{{"message", "No offer found"}}}}}, under(ebay_client::kMostReplyBytes)); },
                  "application/json", 404));
  // The publish path below contains this offer id, so the two must change together.
  http.Post("/sell/inventory/v1/offer",
            answer([] { return json_of({{"offerId", "OF-1"}}, under(ebay_client::kMostReplyBytes)); }, "application/json", 201));
  http.Post("/sell/inventory/v1/offer/OF-1/publish",
            answer([] { return json_of({{"listingId", "110001"}}, under(ebay_client::kMostReplyBytes)); }));
  // LeadsOnline, each method answered at its cap.
  auto soap = std::make_shared<std::pair<std::mutex, std::map<std::string, Made>>>();
  http.Post("/leads", [soap](const httplib::Request& req, httplib::Response& res) {
    // One path serves all methods, so the header tells them apart. A value of
    // "urn/SubmitTransaction", quotes included, loses its quotes and then all up to the last
    // slash. Without a slash, find_last_of gives npos, which plus 1 is 0, and the whole text is
    // kept.
    std::string method = req.get_header_value("SOAPAction");
    method.erase(std::remove(method.begin(), method.end(), '"'), method.end());
    method = method.substr(method.find_last_of('/') + 1);
    Made body;
    {
      // The lock is held through the build, so two first calls of a method make one body. The
      // pointer is copied out under it, and sending happens after it is released.
      std::lock_guard lock(soap->first);
      Made& made = soap->second[method];
      if (!made) made = std::make_shared<const std::string>(soap_answer(method));
      body = made;
    }
    send(res, body, "text/xml; charset=utf-8");
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":"unavailable"})", "application/json");
  });
}

void set_up_outside(const std::string& outside, bool one_by_one, long long customer_id) {
  db::Session s;
  // An upsert, so a key already in the table takes the new value instead of failing the insert.
  const auto setting = [&](const char* key, const std::string& value) {
    s.exec("INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, now()) "
           "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
           key, value);
  };
  setting("ebay_app_id", "SWEEP-APP");
  setting("ebay_ru_name", "Sweep-RuName");
  setting("goldapi_key", "goldapi-sweep");
  if (one_by_one) {
    setting("leads_store_id", "S-SWEEP");
    setting("leads_api_username", "sweep");
    setting("leads_environment", "sandbox");
    setting("sms_enabled", "true");
    setting("textbee_base_url", outside);
    setting("review_request_url", "https://g.page/r/sweep-review");
    // The consent is recorded for the phone on the customer's own row, so the two numbers agree.
    // An id that matches no customer changes nothing and raises no error.
    s.exec("UPDATE customers SET sms_consent_at = now() AT TIME ZONE 'utc', sms_consent_phone = phone, "
           "sms_consent_method = 'verbal', sms_opt_out = false WHERE id = $1",
           customer_id);
  }
  // The settings and the consent take effect together here; set_secret is not given this session,
  // so the secrets are no part of this unit.
  s.commit();
  secrets_repo::set_secret("ebay_cert_id", "SWEEP-CERT");
  if (one_by_one) {
    secrets_repo::set_secret("leads_api_password", "sweep-password");
    secrets_repo::set_secret("twilio_account_sid", "ACsweep");
    secrets_repo::set_secret("twilio_auth_token", "sweep-token");
    secrets_repo::set_secret("twilio_from_number", "+12175550199");
    secrets_repo::set_secret("textbee_api_key", "textbee-sweep");
    // The same device id as in the gateway's answer to the devices request above; keep the two
    // equal.
    secrets_repo::set_secret("textbee_device_id", "dev-sweep");
  }
}

}  // namespace corvance::testing::sweep
