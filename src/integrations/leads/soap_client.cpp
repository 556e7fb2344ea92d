/*
 * Builds LeadsOnline SOAP requests out of typed fields and turns the answers into JSON results. An
 * operation settles its credentials once, puts the login among its elements and hands them to
 * result or post; exchange then wraps them in the envelope, sends them and sorts transport
 * failures, HTTP errors, redirects, malformed XML and faults from a usable answer. post masks the
 * password in the raw reply and the error text, and result reads errorCode, where zero alone means
 * success. The builders in the second half escape field values but insert ready-made fragments
 * (images, items, key, customer) as they stand, so those have to be valid XML already.
 */
#include "integrations/leads/soap_client.h"

#include <pugixml.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/encoding.h"
#include "core/money.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/http_client.h"

namespace corvance::soap_client {

namespace {

constexpr const char* kSandbox = "https://sandbox.leadsonline.com/leads/ws/pawn/ticketWS.asmx";
constexpr const char* kProduction = "https://www.leadsonline.com/leads/ws/pawn/ticketWS.asmx";

constexpr std::string_view kMask = "********";

std::string lower(std::string s) {
  // tolower is undefined for negative values, which bytes of UTF-8 text have where char is signed;
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A read that throws gives the fallback instead of an error, so a settings failure shows up as a
// missing value. A setting saved as blanks comes back empty, not as the fallback, which is why
// resolve_creds tests the environment again.
std::string plain(const char* name, const std::string& fallback = "") {
  try {
    auto v = settings_repo::get_setting(name, fallback);
    return unicode::strip(v.value_or(""));
  } catch (...) {
    return fallback;
  }
}

// A failed read gives an empty password, which is_configured then reports as not configured.
std::string saved_password() {
  try {
    return unicode::strip(secrets_repo::get_secret("leads_api_password"));
  } catch (...) {
    return "";
  }
}

// "soap:Body" gives "Body"; a name without a colon comes back whole.
std::string localname(const char* tag) {
  std::string t(tag);
  auto colon = t.rfind(':');  // pugixml keeps prefixes; namespaces are never compared
  return colon == std::string::npos ? t : t.substr(colon + 1);
}

// Replaces every echo of the password (as sent, and as written in the
// request) so that a reply quoting it never carries it further.
std::string mask_password(std::string text, const std::string& password) {
  // An empty needle would be found at each position without end.
  if (password.empty()) return text;
  // The escaped form goes first. With the password "&", masking the plain form first would turn
  // "&amp;" into the mask followed by "amp;", and the escaped form would no longer be found.
  for (const std::string& needle : {esc(password), password}) {
    if (needle.empty()) continue;
    // The search goes on behind the mask just written; starting again at the same place would loop
    // forever on a password that is itself an asterisk.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + kMask.size()))
      text.replace(at, needle.size(), kMask);
  }
  return text;
}

// The envelope around an operation's elements.
http::PiecedBody envelope(const std::string& method, http::PiecedBody inner) {
  http::PiecedBody out;
  out.text("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  out.text("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"");
  out.text(" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"");
  out.text(" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body><");
  out.text(method);
  // The default namespace set on the operation element covers everything inside it, so the
  // builders write plain names without a prefix.
  out.text(" xmlns=\"");
  out.text(LEADS_NS);
  out.text("\"><ApiVersion xsi:nil=\"true\" />");
  out.append(std::move(inner));
  out.text("</");
  out.text(method);
  out.text("></soap:Body></soap:Envelope>");
  return out;
}

http::PiecedBody text_body(std::string_view text) {
  http::PiecedBody b;
  b.text(text);
  return b;
}

std::string soap_action(const std::string& method) {
  // The quotes are part of the header value, as SOAP 1.1 has it. Nothing is put between namespace
  // and method.
  std::string out = "\"";
  out += LEADS_NS;
  out += method;
  out += '"';
  return out;
}

std::string trimmed_text(const pugi::xml_node& n) { return unicode::strip(n.text().get()); }

// The first `n` characters (not bytes) of a text.
std::string first_chars(const std::string& text, std::size_t n) { return unicode::cut(text, n); }

// Returns the first faultstring that has text, or an empty string when there is none. Without
// `root` it parses the text itself; with one it walks the tree the caller has already parsed.
std::string extract_fault(const std::string& text, pugi::xml_document* root) {
  pugi::xml_document own;
  if (!root) {
    // An error reply may be a web page rather than XML, so a plain search spares the parse when
    // there is nothing to find.
    if (text.find("faultstring") == std::string::npos) return "";
    if (!own.load_buffer(text.data(), text.size())) return "";
    root = &own;
  }
  struct Walker : pugi::xml_tree_walker {
    std::string found;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element || localname(n.name()) != "faultstring") return true;
      std::string t = n.text().get();
      if (t.empty()) return true;
      found = unicode::strip(t);
      // Returning false ends the walk, so a later faultstring cannot replace this one.
      return false;
    }
  } w;
  root->traverse(w);
  return w.found;
}

// `ok` comes with a parsed `root` and an empty `error`; without it `root` is null and `error`
// holds the reason. `raw` is the reply as text, kept for failed answers too, and empty when no
// answer arrived. The tree is held by pointer because a pugixml document cannot be copied.
struct Post {
  bool ok = false;
  std::string raw;
  std::string error;
  std::shared_ptr<pugi::xml_document> root;
};

// A ticket's scans are read as the request is sent, a piece of one at a
// time; an operation of text alone is sent as that text.
Post exchange(const std::string& method, http::PiecedBody inner, const LeadsCreds& creds, double timeout,
              std::size_t max_reply) {
  Post out;
  http::Request req;
  req.method = "POST";
  req.url = creds.endpoint;
  http::PiecedBody body = envelope(method, std::move(inner));
  if (body.only_text()) req.body = body.whole().value_or("");
  else req.body_source = body.source();
  req.headers = {{"Content-Type", "text/xml; charset=utf-8"},
                 {"SOAPAction", soap_action(method)}};
  req.limits = http::api_call(timeout, max_reply);
  // A submitted ticket's answer is reserved with the ticket, by its sender.
  req.limits.hold_reply = method != "SubmitTransaction";
  // The body carries the password: it goes to the configured endpoint only.
  req.follow_redirects = false;
  auto res = http::send(req);
  // This is about the transport alone: an answer with status 500 passes here and is dealt with
  // below.
  if (!res.ok) {
    out.error = http::failure_sentence("LeadsOnline", res);
    return out;
  }
  out.raw = res.body;
  if (res.status >= 400) {
    // SOAP 1.1 sends its faults with status 500, so the service's own words are looked for first.
    // Failing that, the message is the status and the first 300 characters of the body.
    std::string fault = extract_fault(out.raw, nullptr);
    out.error = !fault.empty() ? fault
                               : "HTTP " + std::to_string(res.status) + ": " + first_chars(out.raw, 300);
    return out;
  }
  // Redirects are not followed (the password stays with the endpoint), so
  // one is a failure of its own, not a body to read as XML.
  if (res.status >= 300) {
    out.error = "HTTP " + std::to_string(res.status) + ": LeadsOnline redirected the request";
    for (const auto& [name, value] : res.headers)
      if (text::lower(name) == "location" && !value.empty()) {
        out.error += " to " + first_chars(value, 300);
        break;
      }
    out.error += " instead of answering it.";
    return out;
  }
  auto doc = std::make_shared<pugi::xml_document>();
  // load_buffer parses a copy, so the tree does not depend on `out.raw`, which post rewrites
  // afterwards.
  auto parsed = doc->load_buffer(out.raw.data(), out.raw.size());
  if (!parsed) {
    out.error = std::string("Malformed XML response: ") + parsed.description();
    return out;
  }
  // A fault can also arrive with a success status; without this check it would pass as an answer.
  std::string fault = extract_fault(out.raw, doc.get());
  if (!fault.empty()) {
    out.error = fault;
    return out;
  }
  out.ok = true;
  out.root = doc;
  return out;
}

// Operations go through here and not straight to exchange, whose `raw` and `error` may still quote
// the password.
Post post(const std::string& method, http::PiecedBody inner, const LeadsCreds& creds, double timeout,
          std::size_t max_reply = kMostReply) {
  Post out = exchange(method, std::move(inner), creds, timeout, max_reply);
  out.raw = mask_password(std::move(out.raw), creds.password);
  out.error = mask_password(std::move(out.error), creds.password);
  return out;
}

// The shared path of operations that answer with errorCode and errorResponse. Without credentials
// nothing is sent, and "skipped" tells that case from a refusal. When the exchange itself fails,
// "error_code" is null and "error" says why.
Json result(const std::string& method, http::PiecedBody inner, const LeadsCreds& creds, double timeout,
            std::size_t max_reply = kMostReply) {
  if (!is_configured(creds))
    return Json{{"ok", false},
                {"skipped", true},
                {"error", "LeadsOnline not configured (store ID / API username / password)."},
                {"raw", ""}};
  Post p = post(method, std::move(inner), creds, timeout, max_reply);
  if (!p.ok)
    return Json{{"ok", false}, {"error_code", nullptr}, {"error_response", ""}, {"raw", p.raw}, {"error", p.error}};

  struct Walker : pugi::xml_tree_walker {
    std::optional<long long> code;
    std::string response;
    // The walk covers the whole tree, so if an element comes twice the later one counts. An empty
    // errorCode is passed over and leaves an earlier code in place.
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      std::string name = localname(n.name());
      if (name == "errorCode") {
        std::string t = n.text().get();
        if (t.empty()) return true;
        t = unicode::strip(t);
        // Read twice with different fallbacks to tell a number from a fallback: "12" gives 12 both
        // times, while "abc" gives 0 and then 1 and so leaves no code. With a single read,
        // unreadable text would look like 0, which means success.
        long long v = settings_repo::read_integer(t, 0);
        bool numeric = !t.empty() && settings_repo::read_integer(t, 1) == v;
        code = numeric ? std::optional<long long>(v) : std::nullopt;
      } else if (name == "errorResponse") {
        response = trimmed_text(n);
      }
      return true;
    }
  } w;
  p.root->traverse(w);
  // The tree was parsed before post masked the raw text, so words taken from it may still quote
  // the password.
  w.response = mask_password(std::move(w.response), creds.password);
  // A missing or unreadable code counts as failure; its error text then starts "errorCode None".
  bool ok = w.code && *w.code == 0;
  Json out{{"ok", ok},
           {"error_code", w.code ? Json(*w.code) : Json(nullptr)},
           {"error_response", w.response},
           {"raw", p.raw}};
  if (!ok)
    out["error"] = "errorCode " + (w.code ? std::to_string(*w.code) : std::string("None")) + ": " + w.response;
  return out;
}

}  // namespace

// Meant for element content: quotes are left alone, so the result does not suit an attribute
// value. Apply it once per value, since a second pass turns "&amp;" into "&amp;amp;".
std::string esc(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '&') out += "&amp;";
    else if (c == '>') out += "&gt;";
    else if (c == '<') out += "&lt;";
    // XML 1.0 has no way to carry these; a stray one would make the
    // service refuse the whole request.
    else if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    else out += c;
  }
  return out;
}

std::string esc(const std::optional<std::string>& value) { return value ? esc(*value) : std::string(); }

// Only the exact word "production" selects the production service; everything else gets the
// sandbox. The variables are read on each call, and an empty one counts as unset.
std::string endpoint_for(const std::string& environment) {
  const char* var = environment == "production" ? "LEADS_PRODUCTION_URL" : "LEADS_SANDBOX_URL";
  const char* v = std::getenv(var);
  if (v && *v) return v;
  return environment == "production" ? kProduction : kSandbox;
}

// Values given by the caller come before saved ones. The endpoint is derived last, from the
// environment finally settled on, so the two always agree.
LeadsCreds resolve_creds(const CredOverrides& g) {
  LeadsCreds c;
  c.store_id = g.store_id && !g.store_id->empty() ? unicode::strip(*g.store_id) : plain("leads_store_id");
  c.username = unicode::strip(g.username.value_or(""));
  if (c.username.empty()) c.username = plain("leads_api_username");
  c.password = unicode::strip(g.password.value_or(""));
  if (c.password.empty()) c.password = saved_password();
  std::string env = unicode::strip(g.environment.value_or(""));
  if (env.empty()) env = plain("leads_environment", "sandbox");
  // Needed for a setting that is saved but blank, where plain returns an empty text rather than
  // its fallback.
  if (env.empty()) env = "sandbox";
  env = lower(env);
  // An unknown or misspelt name ends at the sandbox, so live reporting takes the exact word, in
  // any case.
  if (env != "sandbox" && env != "production") env = "sandbox";
  c.environment = env;
  c.endpoint = endpoint_for(env);
  return c;
}

// Looks at store id, user name and password; environment and endpoint play no part. Without an
// argument it judges the saved credentials.
bool is_configured(const std::optional<LeadsCreds>& creds) {
  LeadsCreds c = creds ? *creds : resolve_creds();
  return !c.store_id.empty() && !c.username.empty() && !c.password.empty();
}

Json check_login(const std::optional<LeadsCreds>& creds, double timeout_seconds) {
  LeadsCreds c = creds ? *creds : resolve_creds();
  return result("CheckLogin", text_body(login_xml(c)), c, timeout_seconds);
}

// The text goes into the request unescaped, so it has to be a finished ticket element such as
// ticket_xml returns.
Json submit_transaction(std::string ticket_body_xml, const std::optional<LeadsCreds>& creds,
                        double timeout_seconds) {
  return submit_ticket(text_body(ticket_body_xml), creds, timeout_seconds);
}

Json submit_ticket(http::PiecedBody ticket, const std::optional<LeadsCreds>& creds, double timeout_seconds) {
  // Settled once per call, so that the login in the body, the endpoint and the password to mask
  // come from the same set even if the settings change meanwhile.
  LeadsCreds c = creds ? *creds : resolve_creds();
  http::PiecedBody inner = text_body(login_xml(c));
  // The login stands before the ticket here, but after the date, the search terms or the image in
  // other operations. The place belongs to each operation, so keep it when changing one.
  inner.append(std::move(ticket));
  return result("SubmitTransaction", std::move(inner), c, timeout_seconds, kMostSubmitReply);
}

Json set_no_transaction_day(const std::string& transaction_date, const std::optional<LeadsCreds>& creds,
                            double timeout_seconds) {
  LeadsCreds c = creds ? *creds : resolve_creds();
  return result("SetNoTransactionDayForStore",
                text_body("<TransactionDate>" + esc(transaction_date) + "</TransactionDate>" + login_xml(c)), c,
                timeout_seconds);
}

Json check_do_not_buy2(const std::optional<std::string>& id, const std::optional<std::string>& name,
                       const std::optional<std::string>& birthdate, const std::optional<LeadsCreds>& creds,
                       double timeout_seconds) {
  LeadsCreds c = creds ? *creds : resolve_creds();
  // This operation reads a list instead of an errorCode and so bypasses result, which is why it
  // makes this check itself. "matches" is an array in all its replies, so a caller can loop over
  // it without testing "ok" first.
  if (!is_configured(c))
    return Json{{"ok", false},
                {"skipped", true},
                {"error", "LeadsOnline not configured."},
                {"matches", Json::array()}};
  std::string inner;
  auto element = [&](const char* tag, const std::optional<std::string>& v) {
    // An absent or empty search term is left out rather than sent as an empty element.
    if (!v || v->empty()) return;
    inner += std::string("<") + tag + ">" + esc(*v) + "</" + tag + ">";
  };
  element("BirthDate", birthdate);
  element("ID", id);
  element("Name", name);
  inner += login_xml(c);

  Post p = post("CheckDoNotBuy2", text_body(inner), c, timeout_seconds);
  if (!p.ok) return Json{{"ok", false}, {"error", p.error}, {"matches", Json::array()}};

  struct Walker : pugi::xml_tree_walker {
    Json matches = Json::array();
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element || localname(n.name()) != "DoNotBuyInfo") return true;
      // Each DoNotBuyInfo becomes one object keyed by the local names of its children. If a child
      // name is repeated, the last one stands.
      Json match = Json::object();
      for (pugi::xml_node child : n.children()) {
        if (child.type() != pugi::node_element) continue;
        // The child's own text: what stands before its first sub-element.
        std::string text;
        for (pugi::xml_node part : child.children()) {
          if (part.type() == pugi::node_element) break;
          if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
        }
        match[localname(child.name())] = unicode::strip(text);
      }
      matches.push_back(std::move(match));
      return true;
    }
  } w;
  p.root->traverse(w);  // every element of the document, its root included
  // "ok" here means the answer arrived and parsed without a fault; an empty "matches" is then an
  // answer without hits.
  return Json{{"ok", true}, {"matches", std::move(w.matches)}, {"raw", p.raw}};
}

Json upload_image(const UploadImage& image, const std::optional<LeadsCreds>& creds,
                  double timeout_seconds) {
  LeadsCreds c = creds ? *creds : resolve_creds();
  // The image data goes in unescaped, so it has to be base64 already, whose alphabet has no
  // character that XML reserves. XML names are case-sensitive, so the lower-case "ticketnumber"
  // has to stay as written.
  std::string inner = "<img><imageCategory>" + esc(image.category) + "</imageCategory><imageType>" +
                      esc(image.image_type) + "</imageType><imageData>" + image.b64_data +
                      "</imageData></img><itemIndex>" + std::to_string(image.item_index) +
                      "</itemIndex>" + login_xml(c) + "<ticketKey><ticketType>" +
                      esc(image.ticket_type) + "</ticketType><ticketnumber>" +
                      esc(image.ticket_number) + "</ticketnumber><ticketDateTime>" +
                      esc(image.ticket_datetime) + "</ticketDateTime></ticketKey>";
  return result("UploadImage", text_body(inner), c, timeout_seconds);
}

// A missing key, a null or a number gives an empty text instead of a throw, so replies of any
// shape can be read with it.
std::string result_text(const Json& result, const char* key) {
  auto it = result.find(key);
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string mm_dd_yyyy(Date d) {
  char buf[16];
  // 2024-03-05 gives "03/05/2024".
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", unsigned(d.month()), unsigned(d.day()), int(d.year()));
  return buf;
}

// ---- element builders

std::string item_type_for_category(const std::optional<std::string>& category) {
  // Blanks and case are ignored, so " Jewelry" matches. A missing or unlisted category becomes
  // "Other".
  const std::string key = lower(unicode::strip(category.value_or("")));
  if (key == "jewelry") return "Jewelry";
  if (key == "firearms") return "Firearm";
  return "Other";
}

// The password goes through the same esc that mask_password uses for its search. If the two
// differed, an echo of the request could get past the mask.
std::string login_xml(const LeadsCreds& c) {
  return "<login><storeId>" + esc(c.store_id) + "</storeId><userName>" + esc(c.username) +
         "</userName><password>" + esc(c.password) + "</password></login>";
}

std::string ticket_key_xml(const std::string& ticket_type, const std::string& ticket_number,
                           const std::string& ticket_datetime) {
  return "<key><ticketType>" + esc(ticket_type) + "</ticketType><ticketnumber>" + esc(ticket_number) +
         "</ticketnumber><ticketDateTime>" + esc(ticket_datetime) + "</ticketDateTime></key>";
}

namespace {

// Shared by image_xml and image_body, so an image has the same markup whether it is built whole or
// in pieces.
std::string image_head(const std::string& category, const std::string& image_type) {
  return "<Image><imageCategory>" + esc(category) + "</imageCategory><imageType>" + esc(image_type) +
         "</imageType><imageData>";
}
constexpr std::string_view kImageTail = "</imageData></Image>";

}  // namespace

std::string image_xml(const std::string& category, const std::string& image_type,
                      const std::string& b64_data) {
  const std::string head = image_head(category, image_type);
  // A scan's base64 is most of the ticket: sized once, never grown.
  std::string out;
  out.reserve(head.size() + b64_data.size() + kImageTail.size());
  out += head;
  out += b64_data;
  out += kImageTail;
  return out;
}

// Takes the scan's raw bytes and encodes them itself, unlike image_xml, which expects base64. Data
// encoded beforehand would end up encoded twice.
http::PiecedBody image_body(const std::string& category, const std::string& image_type,
                            http::PieceSource bytes) {
  http::PiecedBody out;
  out.text(image_head(category, image_type));
  out.base64(std::move(bytes));
  out.text(kImageTail);
  return out;
}

// Properties without a value are skipped, and if none is left the wrapper goes too, so no empty
// element is sent. The tag is written unescaped and has to be a plain element name.
std::string _property_values_xml(const std::string& tag, const std::optional<PropertyValues>& props) {
  if (!props) return "";
  std::string rows;
  for (const auto& [name, value] : *props) {
    if (!value || value->empty()) continue;
    rows += "<PropertyValue><Name>" + esc(name) + "</Name><Value>" + esc(*value) +
            "</Value></PropertyValue>";
  }
  if (rows.empty()) return "";
  return "<" + tag + ">" + rows + "</" + tag + ">";
}

namespace {

// Writes the element even for an empty value, where if_set leaves it out. Moving a field from one
// to the other changes whether the service sees an empty element or none.
void always(std::string& out, const char* tag, const std::string& value) {
  out += std::string("<") + tag + ">" + esc(value) + "</" + tag + ">";
}
void if_set(std::string& out, const char* tag, const std::string& value) {
  if (!value.empty()) always(out, tag, value);
}
void images(std::string& out, const std::vector<std::string>& fragments) {
  if (fragments.empty()) return;
  out += "<images>";
  for (const auto& f : fragments) out += f;
  out += "</images>";
}
// Whole number, fraction dropped toward zero.
std::string whole(double v) {
  // Converting NaN or infinity to an integer is undefined, so they become 0. Otherwise 5.9 gives 5
  // and -5.9 gives -5.
  if (!std::isfinite(v)) return "0";
  return std::to_string(static_cast<long long>(std::trunc(v)));
}
std::string two_places(const Decimal& v) { return money::money_text(v); }

}  // namespace

namespace {

// The customer element up to its images.
std::string customer_head(const CustomerFields& f) {
  std::string out = "<customer>";
  if_set(out, "name", f.name);
  if_set(out, "fname", f.fname);
  if_set(out, "lname", f.lname);
  always(out, "address1", f.address1);
  if_set(out, "address2", f.address2);
  always(out, "city", f.city);
  always(out, "state", f.state);
  always(out, "postalCode", f.postal_code);
  always(out, "phone", f.phone);
  always(out, "idType", f.id_type);
  always(out, "idNumber", f.id_number);
  if_set(out, "idType2", f.id_type2);
  if_set(out, "idNumber2", f.id_number2);
  always(out, "dob", f.dob);
  out += "<weight>" + whole(f.weight) + "</weight>";
  out += "<height>" + whole(f.height) + "</height>";
  if_set(out, "eyeColor", f.eye_color);
  if_set(out, "hairColor", f.hair_color);
  if_set(out, "race", f.race);
  if_set(out, "sex", f.sex);
  if_set(out, "remarks", f.remarks);
  return out;
}
std::string customer_tail(const CustomerFields& f) {
  return _property_values_xml("extraCustomer", f.extra) + "</customer>";
}

}  // namespace

std::string customer_xml(const CustomerFields& f) {
  std::string out;
  std::size_t scans = 0;
  for (const auto& i : f.images) scans += i.size();
  // Room for the scans and some text around them is taken at once, so that appending does not copy
  // large images again and again. Longer text still fits; the string just grows.
  out.reserve(scans + 4096);
  out += customer_head(f);
  images(out, f.images);
  out += customer_tail(f);
  return out;
}

http::PiecedBody customer_body(const CustomerFields& f, http::PiecedBody images) {
  http::PiecedBody body;
  body.text(customer_head(f));
  // Without images the wrapper is left out, matching what images() does for the text form. The
  // size is read before the move below empties the body.
  if (images.bytes() > 0) {
    body.text("<images>");
    body.append(std::move(images));
    body.text("</images>");
  }
  body.text(customer_tail(f));
  return body;
}

// Description, amount, itemType and isVoid are written for every item; the other fields appear
// when they have a value. The image fragments go in as they stand.
std::string item_xml(const ItemFields& f) {
  std::string out = "<Item>";
  if_set(out, "make", f.make);
  if_set(out, "model", f.model);
  if_set(out, "serialNumber", f.serial_number);
  always(out, "description", f.description);
  out += "<amount>" + two_places(f.amount) + "</amount>";
  always(out, "itemType", f.item_type);
  if_set(out, "itemStatus", f.item_status);
  images(out, f.images);
  out += std::string("<isVoid>") + (f.is_void ? "true" : "false") + "</isVoid>";
  if_set(out, "employee", f.employee);
  out += _property_values_xml("extraItem", f.extra);
  return out + "</Item>";
}

namespace {

// The ticket element before its customer, and after it.
std::string ticket_head(const TicketFields& f) {
  std::string out = "<ticket>";
  // The key is a finished element from ticket_key_xml, so escaping it here would turn its tags
  // into text.
  out += f.key;
  if_set(out, "redeemByDate", f.redeem_by_date);
  return out;
}
// Everything after the customer, the same for both ticket forms. Items keep the order given, and
// the items element is written even when there are none.
std::string ticket_tail(const TicketFields& f) {
  std::size_t items = 0;
  for (const auto& item : f.items) items += item.size();
  std::string out;
  out.reserve(items + 4096);
  out += "<items>";
  for (const auto& item : f.items) out += item;
  out += "</items>";
  out += std::string("<isVoid>") + (f.is_void ? "true" : "false") + "</isVoid>";
  out += _property_values_xml("extraTicket", f.extra);
  out += "</ticket>";
  return out;
}

}  // namespace

std::string ticket_xml(const TicketFields& f) {
  return ticket_head(f) + f.customer + ticket_tail(f);
}

// The customer comes from the second argument and `f.customer` is not read, whereas ticket_xml
// takes it from the fields.
http::PiecedBody ticket_body(const TicketFields& f, http::PiecedBody customer) {
  http::PiecedBody out;
  out.text(ticket_head(f));
  out.append(std::move(customer));
  out.text(ticket_tail(f));
  return out;
}

}  // namespace corvance::soap_client
