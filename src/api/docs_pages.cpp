#include "api/docs_pages.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>
#include <system_error>

#include "core/env.h"
#include "core/text.h"

namespace corvance::api::docs {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kSwaggerFiles = {
    "swagger-ui-bundle.js", "swagger-ui.css", "favicon-32x32.png", "favicon-16x16.png"};

bool has_bundle(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "swagger-ui-bundle.js", ec) &&
         fs::is_regular_file(dir / "swagger-ui.css", ec);
}

// SWAGGER_UI_DIR first, then flasgger's folder under each Python's
// dist-packages.
std::optional<fs::path> find_swagger_ui() {
  const std::string configured = env::get("SWAGGER_UI_DIR").value_or("");
  if (!configured.empty()) {
    if (has_bundle(configured)) return fs::path(configured);
    return std::nullopt;
  }
  const fs::path tail = fs::path("dist-packages") / "flasgger" / "ui3" / "static";
  for (const char* root : {"/usr/lib", "/usr/local/lib"}) {
    if (has_bundle(fs::path(root) / "python3" / tail)) return fs::path(root) / "python3" / tail;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("python3", 0) == 0 && has_bundle(entry.path() / tail)) return entry.path() / tail;
    }
  }
  return std::nullopt;
}


}  // namespace

const std::optional<fs::path>& swagger_ui_dir() {
  static const std::optional<fs::path> dir = find_swagger_ui();
  return dir;
}

std::optional<fs::path> swagger_file(const std::string& name) {
  const auto& dir = swagger_ui_dir();
  if (!dir) return std::nullopt;
  for (auto f : kSwaggerFiles)
    if (f == name) return *dir / name;
  return std::nullopt;
}

std::string swagger_page(const std::string& title) {
  const std::string t = text::html_escape(title);
  if (!swagger_ui_dir())
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + t +
           " - Swagger UI</title></head><body><h1>" + t +
           "</h1><p>Swagger UI is not installed on this server (Debian package "
           "<code>python3-flasgger</code>). The API reference is at <a href=\"/redoc\">/redoc</a> "
           "and the description itself at <a href=\"/openapi.json\">/openapi.json</a>.</p>"
           "</body></html>";
  // validatorUrl null: the page would otherwise fetch a badge from the
  // internet.
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + t +
         " - Swagger UI</title>"
         "<link rel=\"stylesheet\" href=\"/docs/static/swagger-ui.css\">"
         "<link rel=\"icon\" type=\"image/png\" href=\"/docs/static/favicon-32x32.png\">"
         "</head><body><div id=\"swagger-ui\"></div>"
         "<script src=\"/docs/static/swagger-ui-bundle.js\"></script>"
         "<script>window.ui = SwaggerUIBundle({url: '/openapi.json', dom_id: '#swagger-ui', "
         "layout: 'BaseLayout', deepLinking: true, validatorUrl: null, "
         "persistAuthorization: true, "
         "presets: [SwaggerUIBundle.presets.apis]});"
         "</script></body></html>";
}

std::string reference_document(const std::string& openapi_json) {
  using Json = nlohmann::ordered_json;
  Json doc = Json::parse(openapi_json);
  const std::string prefix = "#/components/responses/";
  const Json* shared = nullptr;
  if (auto c = doc.find("components"); c != doc.end() && c->is_object())
    if (auto r = c->find("responses"); r != c->end() && r->is_object()) shared = &*r;
  if (!shared || !doc.contains("paths")) return doc.dump();
  for (auto& [path, ops] : doc["paths"].items())
    for (auto& [method, op] : ops.items()) {
      if (!op.is_object() || !op.contains("responses")) continue;
      for (auto& [code, answer] : op["responses"].items()) {
        auto ref = answer.find("$ref");
        if (ref == answer.end() || !ref->is_string()) continue;
        const std::string target = ref->get<std::string>();
        if (target.rfind(prefix, 0) != 0) continue;
        if (auto named = shared->find(target.substr(prefix.size())); named != shared->end()) answer = *named;
      }
    }
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reference_page(const std::string& title, const std::string& openapi_json) {
  const std::string t = text::html_escape(title);
  // Carried in a script element: a "<" only ever stands inside a JSON
  // text, where \u003c reads the same and can't end the element.
  std::string carried;
  for (char c : reference_document(openapi_json)) {
    if (c == '<') carried += "\\u003c";
    else carried += c;
  }
  // Renders the description: operations grouped by tag, each with its
  // parameters, body fields (nested models opened in place) and answers.
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + t +
         " - API reference</title><style>" R"CSS(
body{font:14px/1.45 system-ui,sans-serif;margin:0;color:#222;display:flex}
nav{width:260px;height:100vh;overflow:auto;position:sticky;top:0;background:#f4f5f7;padding:12px;box-sizing:border-box;flex:none}
nav a{display:block;color:#333;text-decoration:none;padding:2px 0}nav h3{margin:12px 0 4px;font-size:13px;text-transform:uppercase;color:#666}
main{flex:1;padding:16px 32px;max-width:1100px}
.op{border:1px solid #ddd;border-radius:6px;margin:12px 0;padding:10px 14px}
.m{display:inline-block;min-width:58px;text-align:center;color:#fff;border-radius:4px;font-weight:600;padding:1px 6px;margin-right:8px;font-size:12px}
.get{background:#2b7bb9}.post{background:#3a9b4f}.put{background:#c68b14}.patch{background:#8a5cc2}.delete{background:#c63d3d}
code{font-family:ui-monospace,monospace}.path{font-family:ui-monospace,monospace;font-weight:600}
table{border-collapse:collapse;margin:6px 0;width:100%}td,th{border-bottom:1px solid #eee;padding:3px 6px;text-align:left;vertical-align:top}
th{font-size:12px;color:#666}.req{color:#c63d3d;font-size:11px}.lock{color:#8a5cc2;font-size:12px;margin-left:8px}
.t{color:#555;font-family:ui-monospace,monospace}ul.f{margin:2px 0 2px 16px;padding:0;list-style:none}
)CSS" "</style></head><body><nav id=\"nav\"></nav><main><h1>" + t +
         "</h1><p>Description: <a href=\"/openapi.json\">/openapi.json</a> &middot; "
         "<a href=\"/docs\">Swagger UI</a></p><div id=\"ops\">Loading&hellip;</div></main>"
         "<script id=\"description\" type=\"application/json\">" + carried + "</script><script>" R"JS(
(function(){
const esc=s=>String(s).replace(/[&<>"]/g,c=>({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;'}[c]));
let doc;
const ref=s=>{let d=0;while(s&&s.$ref&&d++<20){s=doc.components.schemas[s.$ref.split('/').pop()];}return s||{};};
const isNull=s=>Array.isArray(s.enum)&&s.enum.length===1&&s.enum[0]===null;
const choices=s=>(s.anyOf||s.oneOf||[]).filter(a=>!isNull(a));
function typeOf(s){
  if(s.anyOf||s.oneOf){const alts=s.anyOf||s.oneOf;
    return choices(s).map(typeOf).join(' | ')+(alts.some(isNull)?' or null':'');}
  if(s.allOf&&s.allOf.length===1)s=Object.assign({},ref(s.allOf[0]),{nullable:s.nullable});
  const r=ref(s);let t;
  if(s.$ref)t=s.$ref.split('/').pop();
  else if(r.type==='array')t='list of '+typeOf(r.items||{});
  else if(r.enum)t=r.enum.map(v=>JSON.stringify(v)).join(' | ');
  else t=(r.type||'any')+(r.format?' ('+r.format+')':'');
  if(r.maxLength!==undefined)t+=' ≤'+r.maxLength+' chars';
  if(s.nullable)t+=' or null';
  return t;
}
function fields(s,depth){
  if(s.anyOf||s.oneOf)return choices(s).map(a=>fields(a,depth)).join('');
  s=ref(s.allOf&&s.allOf.length===1?s.allOf[0]:s);
  if(s.type==='array')return fields(s.items||{},depth);
  if(!s.properties||depth>4)return '';
  const req=new Set(s.required||[]);let h='<ul class="f">';
  for(const [n,p] of Object.entries(s.properties)){
    h+='<li><code>'+esc(n)+'</code> <span class="t">'+esc(typeOf(p))+'</span>'+
      (req.has(n)?' <span class="req">required</span>':'')+
      (p.default!==undefined?' <span class="t">default '+esc(JSON.stringify(p.default))+'</span>':'')+
      (p.description?' &mdash; '+esc(p.description):'')+
      fields(p,depth+1)+'</li>';
  }
  return h+'</ul>';
}
function op(path,m,o){
  let h='<div class="op" id="'+esc(o.operationId)+'"><span class="m '+m+'">'+m.toUpperCase()+'</span><span class="path">'+esc(path)+'</span>'+
    (o.security?'<span class="lock">sign-in</span>':'')+(o.summary?'<div>'+esc(o.summary)+'</div>':'');
  if(o.parameters){h+='<table><tr><th>Parameter</th><th>In</th><th>Type</th><th></th></tr>';
    for(const p of o.parameters)h+='<tr><td><code>'+esc(p.name)+'</code></td><td>'+p.in+'</td><td class="t">'+esc(typeOf(p.schema||{}))+'</td><td>'+(p.required?'<span class="req">required</span>':'')+'</td></tr>';
    h+='</table>';}
  if(o.requestBody){for(const [ct,c] of Object.entries(o.requestBody.content)){
    h+='<div><b>Body</b> <span class="t">'+esc(ct)+' '+esc(typeOf(c.schema||{}))+'</span>'+(o.requestBody.required?' <span class="req">required</span>':'')+fields(c.schema||{},0)+'</div>';}}
  for(const [code,r] of Object.entries(o.responses||{})){
    const c=r.content&&r.content['application/json'];const s=c&&c.schema||{};
    h+='<div><b>'+esc(code)+'</b> '+esc(r.description||'')+(s.$ref||s.type?' <span class="t">'+esc(typeOf(s))+'</span>':'')+fields(s,0)+'</div>';}
  return h+'</div>';
}
try{const d=JSON.parse(document.getElementById('description').textContent);doc=d;
  const byTag={};
  for(const [path,ms] of Object.entries(d.paths))for(const [m,o] of Object.entries(ms)){
    const tag=(o.tags&&o.tags[0])||'other';(byTag[tag]=byTag[tag]||[]).push([path,m,o]);}
  let nav='',body='';
  for(const [tag,ops] of Object.entries(byTag)){
    nav+='<h3><a href="#tag-'+esc(tag)+'">'+esc(tag)+'</a></h3>';
    body+='<h2 id="tag-'+esc(tag)+'">'+esc(tag)+'</h2>';
    for(const [p,m,o] of ops){nav+='<a href="#'+esc(o.operationId)+'">'+m.toUpperCase()+' '+esc(p)+'</a>';body+=op(p,m,o);}
  }
  document.getElementById('nav').innerHTML=nav;document.getElementById('ops').innerHTML=body;
}catch(e){document.getElementById('ops').textContent='Could not read the description: '+e;}
})();
)JS" "</script></body></html>";
}

}  // namespace corvance::api::docs
