/*
 * Reads the agreement from disk, cuts it down to the part customers see, and keeps the accepted
 * version and its time in two settings. Nothing is cached: both routes answer with status_dict(),
 * which loads, trims and hashes the text again on each request. Whether the agreement counts as
 * accepted is worked out by comparing the stored version with EULA_VERSION, so changing that
 * constant makes an earlier acceptance stop counting.
 */
#include "api/routers/eula.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/unicode.h"
#include "db/repository/audit_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance::api::routers::eula {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAcceptedKey = "eula_accepted_version";
constexpr const char* kAcceptedAtKey = "eula_accepted_at";
constexpr const char* kFallbackText =
    "END USER LICENSE AGREEMENT\n\nThe full agreement text could not be loaded on this install. By "
    "continuing you agree to the End User License Agreement provided with this software. Contact your "
    "vendor for a copy.";

// The order is the priority, because _read_raw() takes the first usable file. Existence is not
// checked here.
std::vector<fs::path> _candidate_paths() {
  std::vector<fs::path> out;
  out.push_back(fs::path(env::program_dir()) / "docs" / "EULA.md");
  // The application root: the source tree this module was built from, or
  // the executable's own folder in a build without one.
  std::error_code ec;
  fs::path here = fs::weakly_canonical(fs::path(__FILE__), ec).parent_path();  // .../src/api/routers
  // Three levels up from .../src/api/routers is the folder that holds src. __FILE__ is fixed when
  // compiling, so on another machine the path may not exist; the test for src below then falls
  // back to the program folder.
  fs::path root = here.parent_path().parent_path().parent_path();
  if (ec || !fs::exists(root / "src", ec)) root = env::program_dir();
  out.push_back(root / "docs" / "eula-draft.md");
  out.push_back(fs::current_path(ec) / "docs" / "eula-draft.md");
  return out;
}

// Any trouble with one candidate (absent, a folder, unreadable, an exception) moves on to the
// next. An empty file still counts as read and ends the search.
std::optional<std::string> _read_raw() {
  for (const auto& p : _candidate_paths()) {
    try {
      std::error_code ec;
      if (!fs::exists(p, ec)) continue;
      if (fs::is_directory(p, ec)) continue;
      std::ifstream in(p, std::ios::binary);
      if (!in) continue;
      std::string raw((std::istreambuf_iterator<char>(in)), {});
      // The text ends up in a JSON answer, which has to be UTF-8, so a file in another encoding is
      // passed over.
      if (in.bad() || !security::valid_utf8(raw)) continue;
      std::string text;
      // CRLF and a lone CR both become LF: "a\r\nb\rc" turns into "a\nb\nc".
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
          text += '\n';
          if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
          text += raw[i];
        }
      }
      return text;
    } catch (...) {
    }
  }
  return std::nullopt;
}

// Lines at every break Python's str.splitlines knows.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Width of the break in bytes, 0 for none: CRLF is 2, the UTF-8 forms of U+0085 and of U+2028
    // and U+2029 are 2 and 3. The loop's own ++i covers one byte, hence the brk - 1 below.
    std::size_t brk = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) brk = 1;
    else if (c == '\r') brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      brk = 3;
    if (brk) {
      out.push_back(cur);
      cur.clear();
      i += brk - 1;
    } else {
      cur += s[i];
    }
  }
  // A final break adds no empty line, while breaks in a row do: "a\n\nb\n" gives "a", "", "b".
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string setting_or_empty(const char* key) { return settings_repo::get_setting(key, std::string()).value_or(""); }

// The agreement as the gate shows it, and whether this version was accepted.
struct EulaStatus {
  static constexpr std::string_view model_name = "EulaStatus";
  std::string version{};
  bool accepted = false;
  std::string accepted_version{}, accepted_at{}, content_hash{}, text{};
  static constexpr auto fields() {
    using M = EulaStatus;
    return std::tuple{field("version", &M::version), field("accepted", &M::accepted),
                      field("accepted_version", &M::accepted_version, {.description = "empty until accepted"}),
                      field("accepted_at", &M::accepted_at, {.description = "empty until accepted"}),
                      field("content_hash", &M::content_hash, {.description = "of the text shown"}),
                      field("text", &M::text)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The hash is taken from the very text placed in the answer, so the two agree even if the file
// changes between requests. An acceptance of an older version still shows its version and time,
// with accepted false.
Json status_dict() {
  EulaStatus out{.version = EULA_VERSION, .text = _display_text()};
  out.accepted_version = setting_or_empty(kAcceptedKey);
  out.accepted = out.accepted_version == EULA_VERSION;
  out.accepted_at = setting_or_empty(kAcceptedAtKey);
  out.content_hash = _content_hash(out.text);
  return to_json(out);
}

Response eula_status(Request&) { return json_response(status_dict()); }

std::string accept_detail(const std::string& hash, const std::string& who) {
  std::string d = "Accepted EULA ";
  d += EULA_VERSION;
  d += " (content ";
  d += hash;
  d += ") by ";
  d += who;
  return d;
}

// The version must be sent; agreed may be left out and then counts as true.
struct EulaAcceptance {
  static constexpr std::string_view model_name = "EulaAcceptance";
  std::string version;
  bool agreed = true;
  static constexpr auto fields() {
    return std::tuple{field("version", &EulaAcceptance::version, required),
                      field("agreed", &EulaAcceptance::agreed)};
  }
};

// Both checks come before the first write, so a refused request leaves the stored acceptance as it
// was. Sign-in is optional because the agreement can be accepted before an admin account exists.
Response accept_eula(Request& req) {
  Input in(req);
  const auto [version, agreed] = parse_model<EulaAcceptance>(in);
  in.finish();
  if (version != EULA_VERSION)
    throw Conflict("The agreement was updated. Please review and accept the current version.");
  if (!agreed) throw DomainError("You must agree to the terms to continue.");

  std::string now = to_iso(utc_now()) + "+00:00";
  settings_repo::set_setting(kAcceptedKey, EULA_VERSION);
  settings_repo::set_setting(kAcceptedAtKey, now);
  // Ties the audit entry to the wording on disk at this moment, which the version alone would not
  // do.
  std::string hash = _content_hash(_display_text());
  auto employee = auth::get_current_employee_optional(req);
  std::string who = employee ? "employee #" + std::to_string(employee->id) : "first-run (pre-admin)";
  audit_repo::record({.action = "eula.accept",
                      .employee_id = auth::employee_id(employee),
                      .entity_type = "eula",
                      .detail = accept_detail(hash, who),
                      .ip_address = auth::client_ip(req)});
  return json_response(status_dict());
}

}  // namespace

std::string _extract_display_text(const std::string& raw) {
  std::vector<std::string> lines = split_lines(raw);
  std::optional<std::size_t> start, end;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = unicode::strip(lines[i]);
    if (!start) {
      if (starts_with(t, "## PART 1")) start = i;
    } else if (starts_with(t, "## PART 2")) {
      end = i;
      break;
    }
  }
  std::size_t from = start ? *start + 1 : 0;
  std::size_t to = end ? *end : lines.size();

  std::vector<std::string> kept;
  // A note starts at "> NOTE:" and lasts as long as the lines begin with ">". The first other line
  // ends it and is kept, as are quotes outside a note.
  bool in_note = false;
  for (std::size_t i = from; i < to; ++i) {
    std::string t = unicode::lstrip(lines[i]);
    if (starts_with(t, "> NOTE:")) {
      in_note = true;
      continue;
    }
    if (in_note && starts_with(t, ">")) continue;
    in_note = false;
    kept.push_back(lines[i]);
  }
  while (!kept.empty()) {
    std::string t = unicode::strip(kept.back());
    if (!t.empty() && t != "---") break;
    kept.pop_back();
  }
  return unicode::strip(join(kept));
}

// The built-in notice stands in for no readable file, an empty one, and one with nothing left
// after the cut.
std::string _display_text() {
  auto raw = _read_raw();
  if (!raw || raw->empty()) return kFallbackText;
  std::string cut = _extract_display_text(*raw);
  return cut.empty() ? kFallbackText : cut;
}

std::string _content_hash(const std::string& text) { return security::sha256_hex(text).substr(0, 12); }

// Works line by line and keeps blank lines as paragraph breaks. Heading marks go first, then one
// quote mark, then each "**" pair: "## **Terms** " becomes "Terms". Single asterisks stay.
std::string to_plaintext(const std::optional<std::string>& md) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(md.value_or(""))) {
    std::string s = unicode::rstrip(line);
    if (s.empty()) {
      out.emplace_back();
      continue;
    }
    s = unicode::lstrip(s);
    std::size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    s = s.substr(hashes);
    if (starts_with(s, "> ")) s = s.substr(2);
    std::string no_bold;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*') {
        ++i;
        continue;
      }
      no_bold += s[i];
    }
    out.push_back(unicode::strip(no_bold));
  }
  return unicode::strip(join(out));
}

// Built on the first call and shared by later ones.
const Router& router() {
  static const Router r{
      {"GET", "/status", eula_status, {.answer = answer<EulaStatus>()},
       "Show whether the end-user agreement was accepted"},
      {"POST", "/accept", accept_eula, {.body = body<EulaAcceptance>(), .answer = answer<EulaStatus>()},
       "Accept the end-user agreement"},
  };
  return r;
}

}  // namespace corvance::api::routers::eula
