#include "integrations/leads/soap_client.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstdlib>

#include "core/unicode.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/http_client.h"
#include "integrations/security/encoding.h"

namespace corvance::soap_client {

namespace {

constexpr const char* kSandbox = "https://sandbox.leadsonline.com/leads/ws/pawn/ticketWS.asmx";
constexpr const char* kProduction = "https://www.leadsonline.com/leads/ws/pawn/ticketWS.asmx";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string plain(const char* name, const std::string& fallback = "") {
  try {
    auto v = settings_repo::get_setting(name, fallback);
    return unicode::strip(v.value_or(""));
  } catch (...) {
    return fallback;
  }
}

std::string saved_password() {
  try {
    return unicode::strip(secrets_repo::get_secret("leads_api_password"));
  } catch (...) {
    return "";
  }
}

std::string localname(const char* tag) {
  std::string t(tag);
  auto colon = t.rfind(':');  // pugixml keeps prefixes; namespaces are never compared
  return colon == std::string::npos ? t : t.substr(colon + 1);
}

std::string login_xml(const LeadsCreds& c) {
  return "<login><storeId>" + esc(c.store_id) + "</storeId><userName>" + esc(c.username) +
         "</userName><password>" + esc(c.password) + "</password></login>";
}

std::string envelope(const std::string& method, const std::string& inner) {
  std::string out;
  out.reserve(400 + inner.size());
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  out += "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"";
  out += " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  out += " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body><";
  out += method;
  out += " xmlns=\"";
  out += LEADS_NS;
  out += "\"><ApiVersion xsi:nil=\"true\" />";
  out += inner;
  out += "</";
  out += method;
  out += "></soap:Body></soap:Envelope>";
  return out;
}

std::string soap_action(const std::string& method) {
  std::string out = "\"";
  out += LEADS_NS;
  out += method;
  out += '"';
  return out;
}

std::string trimmed_text(const pugi::xml_node& n) { return unicode::strip(n.text().get()); }

std::string extract_fault(const std::string& text, pugi::xml_document* root) {
  pugi::xml_document own;
  if (!root) {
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
      return false;
    }
  } w;
  root->traverse(w);
  return w.found;
}

struct Post {
  bool ok = false;
  std::string raw;
  std::string error;
  std::shared_ptr<pugi::xml_document> root;
};

Post post(const std::string& method, const std::string& inner, const LeadsCreds& creds, double timeout) {
  Post out;
  http::Request req;
  req.method = "POST";
  req.url = creds.endpoint;
  req.body = envelope(method, inner);
  req.headers = {{"Content-Type", "text/xml; charset=utf-8"},
                 {"SOAPAction", soap_action(method)}};
  req.timeout_seconds = timeout;
  auto res = http::send(req);
  if (!res.ok) {
    out.error = res.error;
    return out;
  }
  out.raw = res.body;
  if (res.status >= 400) {
    std::string fault = extract_fault(out.raw, nullptr);
    out.error = !fault.empty() ? fault
                               : "HTTP " + std::to_string(res.status) + ": " + out.raw.substr(0, 300);
    return out;
  }
  auto doc = std::make_shared<pugi::xml_document>();
  auto parsed = doc->load_buffer(out.raw.data(), out.raw.size());
  if (!parsed) {
    out.error = std::string("Malformed XML response: ") + parsed.description();
    return out;
  }
  std::string fault = extract_fault(out.raw, doc.get());
  if (!fault.empty()) {
    out.error = fault;
    return out;
  }
  out.ok = true;
  out.root = doc;
  return out;
}

Json result(const std::string& method, const std::string& inner, const LeadsCreds& creds, double timeout) {
  if (!is_configured(creds))
    return Json{{"ok", false},
                {"skipped", true},
                {"error", "LeadsOnline not configured (store ID / API username / password)."},
                {"raw", ""}};
  Post p = post(method, inner, creds, timeout);
  if (!p.ok)
    return Json{{"ok", false}, {"error_code", nullptr}, {"error_response", ""}, {"raw", p.raw}, {"error", p.error}};

  struct Walker : pugi::xml_tree_walker {
    std::optional<long long> code;
    std::string response;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      std::string name = localname(n.name());
      if (name == "errorCode") {
        std::string t = n.text().get();
        if (t.empty()) return true;
        t = unicode::strip(t);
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

std::string esc(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '&') out += "&amp;";
    else if (c == '>') out += "&gt;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

std::string endpoint_for(const std::string& environment) {
  const char* var = environment == "production" ? "LEADS_PRODUCTION_URL" : "LEADS_SANDBOX_URL";
  const char* v = std::getenv(var);
  if (v && *v) return v;
  return environment == "production" ? kProduction : kSandbox;
}

LeadsCreds resolve_creds(const CredOverrides& g) {
  LeadsCreds c;
  c.store_id = g.store_id && !g.store_id->empty() ? unicode::strip(*g.store_id) : plain("leads_store_id");
  c.username = unicode::strip(g.username.value_or(""));
  if (c.username.empty()) c.username = plain("leads_api_username");
  c.password = unicode::strip(g.password.value_or(""));
  if (c.password.empty()) c.password = saved_password();
  std::string env = unicode::strip(g.environment.value_or(""));
  if (env.empty()) env = plain("leads_environment", "sandbox");
  if (env.empty()) env = "sandbox";
  env = lower(env);
  if (env != "sandbox" && env != "production") env = "sandbox";
  c.environment = env;
  c.endpoint = endpoint_for(env);
  return c;
}

bool is_configured(const std::optional<LeadsCreds>& creds) {
  LeadsCreds c = creds ? *creds : resolve_creds();
  return !c.store_id.empty() && !c.username.empty() && !c.password.empty();
}

Json check_login(const std::optional<LeadsCreds>& creds, double timeout_seconds) {
  LeadsCreds c = creds ? *creds : resolve_creds();
  return result("CheckLogin", login_xml(c), c, timeout_seconds);
}

}  // namespace corvance::soap_client
