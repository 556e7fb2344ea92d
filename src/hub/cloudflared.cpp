/*
 * Installs the cloudflared binary in the Hub's data folder and keeps it up to date. A release
 * record gives the address, version and checksum; the download goes to a staging file, is
 * verified, run for its version and then renamed into place. ensure_present does this for a first
 * or refused copy, check_for_update for a newer release, where the caller's swap function decides
 * whether the new copy stays. Both download under lock(), and both keep what they learned in a
 * small JSON record that info() reports from and verify_installed compares digests with.
 */
#include "hub/cloudflared.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json_outside.h"
#include "core/child_env.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "hub/cloudflared_proc.h"
#include "hub/db.h"
#include "integrations/backup/engine.h"
#include "integrations/http_client.h"

namespace corvance::hub_cloudflared {

namespace fs = std::filesystem;

namespace {

// The length of one "second" in the daily check's sleeps, atomic because that thread reads it
// while set_second may change it. With a unit of 10 ms the first pause of 60 lasts 600 ms. Child
// process timeouts don't use it.
std::atomic<long long> g_second_ms{1000};

// The largest tunnel-client build the Hub fetches: releases are some 40 MB.
constexpr std::size_t kMaxDownloadBytes = 128u << 20;

std::string bin_file(const char* name) { return (fs::path(_bin_dir()) / name).string(); }

using unicode::cut;

// The error code overload keeps a failed removal from throwing; a file that isn't there is no
// error at all.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::chrono::milliseconds seconds(long long n) { return second() * n; }

// Turns a file that can't be hashed into "no digest", so the verifiers refuse it with a reason
// instead of throwing.
std::optional<std::string> digest_of(const std::string& path) {
  try {
    return _sha256(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The prefix of each refusal made without a verdict on the signature: unchecked("file unreadable")
// reads "couldn't check the signature (file unreadable)".
const char* kUnchecked = "couldn't check the signature (";

std::pair<bool, std::string> unchecked(const std::string& kind) { return {false, kUnchecked + kind + ")"}; }

// After the digest matched: a configured checker has the last word.
std::pair<bool, std::string> accept(const std::string& path) {
  if (checker()) return verify_signature(path);
  return {true, "SHA-256 matches the published checksum"};
}

}  // namespace

std::chrono::milliseconds second() { return std::chrono::milliseconds(g_second_ms.load()); }
void set_second(std::chrono::milliseconds unit) { g_second_ms = unit.count(); }

// Held from the check of the installed copy through the download and the install or swap, so two
// callers can't write the one staging file at the same time. Readers of the record don't take it;
// they rely on _save's rename.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Creates the folder on each call, so every path helper built on it returns a path whose folder
// exists, and throws when it can't be made.
std::string _bin_dir() {
  fs::path dir = fs::path(hub_db::data_dir()) / "bin";
  fs::create_directories(dir);
  return dir.string();
}
std::string active_path() { return bin_file("cloudflared"); }
std::string _previous_path() { return bin_file("cloudflared.previous"); }
std::string _staging_path() { return bin_file("cloudflared.staging"); }
std::string _state_path() { return bin_file("cloudflared.json"); }

// A missing, unreadable or malformed record reads as an empty object, as on a new install. Only
// the outer shape is checked, so callers test a member's type before they use it as a string.
api::Json state() {
  try {
    std::ifstream in(_state_path(), std::ios::binary);
    if (!in) return api::Json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = api::Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return api::Json::object();
    return j;
  } catch (const std::exception&) {
    return api::Json::object();
  }
}

// Merges the changes over the stored record and returns the whole result: saving just "last_error"
// keeps the version and digest. Null or empty values overwrite, they don't delete the key.
api::Json _save(const api::Json& changes) {
  api::Json record = state();
  for (auto it = changes.begin(); it != changes.end(); ++it) record[it.key()] = it.value();
  std::string path = _state_path();
  // Written beside and renamed over, so a reader never sees half a record.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << record.dump(2, ' ', true);
    // Closed before the test, because buffered bytes may fail only when they are flushed; a full
    // disk then throws here and the old record stays in place.
    out.close();
    if (!out) throw std::runtime_error("Could not write " + path);
  }
  fs::rename(tmp, path);
  return record;
}

std::string _now() {
  return to_iso(std::chrono::floor<std::chrono::seconds>(utc_now())) + "+00:00";
}

// "cloudflared version 2024.12.2 (built" gives 2024, 12, 2. The four digits may end a longer run,
// so "12024.1.5" gives 2024.1.5, while "2024.123.1" gives nothing because a third month digit
// stands where the dot must be. The month's range isn't checked.
std::optional<Version> parse_version(const std::optional<std::string>& text) {
  // The first place, from the left, with four digits, a dot, one or two
  // digits, a dot and a run of digits. Scanned by hand: the text is a child
  // process's output or a release's tag.
  const std::string_view s = text ? std::string_view(*text) : std::string_view();
  const auto digit_at = [&](std::size_t i) { return i < s.size() && text::is_digit(s[i]); };
  const auto dot_at = [&](std::size_t i) { return i < s.size() && s[i] == '.'; };
  // Written as at + 4 < size rather than at < size - 4, which would wrap round for a text shorter
  // than four characters.
  for (std::size_t at = 0; at + 4 < s.size(); ++at) {
    if (!digit_at(at) || !digit_at(at + 1) || !digit_at(at + 2) || !digit_at(at + 3) ||
        !dot_at(at + 4))
      continue;
    const std::size_t month = at + 5;
    const std::size_t month_digits = digit_at(month) ? (digit_at(month + 1) ? 2 : 1) : 0;
    if (month_digits == 0 || !dot_at(month + month_digits)) continue;
    const std::size_t patch = month + month_digits + 1;
    const std::size_t patch_digits = text::span(s, patch, text::is_digit);
    if (patch_digits == 0) continue;
    try {
      return Version{std::stoi(std::string(s.substr(at, 4))),
                     std::stoi(std::string(s.substr(month, month_digits))),
                     std::stoi(std::string(s.substr(patch, patch_digits)))};
    } catch (const std::exception&) {
      return std::nullopt;  // a patch number too large for an int
    }
  }
  return std::nullopt;
}

// No version becomes an empty string, which is also how the record stores it; parse_version turns
// that back into none.
std::string fmt(const std::optional<Version>& v) {
  if (!v) return "";
  return std::to_string(v->year) + "." + std::to_string(v->month) + "." + std::to_string(v->patch);
}

// This executes the file, so callers pass only a copy that has already passed a digest check. A
// program that doesn't start, runs past 20 seconds or prints no version gives none.
std::optional<Version> binary_version(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto r = hub_proc::run({path, "--version"}, child_env::minimal(), std::chrono::seconds(20));
  if (!r.started || r.timed_out) return std::nullopt;
  return parse_version(r.output);
}

// Counts calendar months and ignores days, as the version carries only a year and a month:
// 2024.11.x seen in January 2025 is (2025 - 2024) * 12 + (1 - 11) = 2 months old. A version dated
// ahead of today gives a negative age, which triggers no warning.
std::optional<int> age_months(const std::optional<Version>& v, Date today) {
  if (!v) return std::nullopt;
  return (static_cast<int>(today.year()) - v->year) * 12 +
         (static_cast<int>(static_cast<unsigned>(today.month())) - v->month);
}

std::optional<int> age_months(const std::optional<Version>& v) { return age_months(v, utc_date(utc_now())); }

// A HUB_CLOUDFLARED that is unset or blank means the Hub manages its own copy; any other text
// means the system supplies one, and downloads and updates are then off.
bool managed() { return text::trim(env::get("HUB_CLOUDFLARED").value_or("")).empty(); }

// Answers from the saved record without running the binary or using the network, so it can be as
// old as "checked_at".
api::Json info(Date today) {
  api::Json st = state();
  auto text_of = [&](const char* key) -> api::Json {
    if (!st.contains(key)) return nullptr;
    return st[key];
  };
  std::optional<Version> v;
  if (st.contains("version") && st["version"].is_string()) v = parse_version(st["version"].get<std::string>());
  auto age = age_months(v, today);
  std::string warning;
  // Tested from the most to the least serious, since one warning is shown: a version below the
  // minimum is reported as such even when it is also over a year old. Without a recorded version
  // all three tests fail and the warning stays empty.
  if (v && *v < MIN_VERSION) {
    warning = "cloudflared " + fmt(v) + " is below the minimum this Hub accepts (" + fmt(MIN_VERSION) + ").";
  } else if (age && *age >= SUPPORT_MONTHS) {
    warning = "cloudflared " + fmt(v) +
              " is over a year old -- Cloudflare no longer supports it and remote stores may stop "
              "connecting. Updating keeps failing; see the problem below.";
  } else if (age && *age >= WARN_MONTHS) {
    warning = "cloudflared " + fmt(v) + " is " + std::to_string(*age) +
              " months old; Cloudflare stops supporting it at 12.";
  }
  bool is_managed = managed();
  api::Json out = api::Json::object();
  out["managed"] = is_managed;
  if (is_managed) {
    std::error_code ec;
    out["installed"] = fs::exists(active_path(), ec);
  } else {
    _bin_dir();
    // Null rather than false: the Hub doesn't look for a copy that the system supplies.
    out["installed"] = nullptr;
  }
  out["version"] = text_of("version");
  out["latest"] = text_of("latest");
  out["checked_at"] = text_of("checked_at");
  out["installed_at"] = text_of("installed_at");
  out["last_error"] = st.contains("last_error") ? st["last_error"] : api::Json("");
  out["warning"] = warning;
  return out;
}

api::Json info() { return info(utc_date(utc_now())); }

// The trimmed text is used as one program name, not split into arguments, so a path with spaces
// works and added options would not.
std::optional<std::string> checker() {
  std::string command = text::trim(env::get("HUB_CLOUDFLARED_CHECKER").value_or(""));
  if (command.empty()) return std::nullopt;
  return command;
}

// Passes only when the checker starts, ends in time, prints a JSON object, reports the status
// "Valid" and names the expected signer. Every other outcome is a refusal with its reason, which
// callers store or show.
std::pair<bool, std::string> verify_signature(const std::string& path) {
  static const char* kScript =
      "$s = Get-AuthenticodeSignature -LiteralPath $env:QX_VERIFY_PATH; [pscustomobject]@{status=[string]$s."
      "Status; subject=[string]$s.SignerCertificate.Subject} | ConvertTo-Json -Compress";
  auto command = checker();
  if (!command) return unchecked("no checker");
  // The path reaches the checker only through its environment, and the
  // checker gets nothing else of the Hub's environment that it doesn't need.
  auto r = hub_proc::run({*command, "-NoProfile", "-NonInteractive", "-Command", kScript},
                         child_env::minimal({"QX_VERIFY_PATH=" + path}), std::chrono::seconds(60));
  if (!r.started) return {false, "couldn't check the signature (start failure)"};
  if (r.timed_out) return {false, "couldn't check the signature (timeout)"};
  std::string out = text::trim(r.output);
  // Silence from the checker is read as an empty object, so it ends below as "signature status is
  // missing" rather than as a JSON error.
  if (out.empty()) out = "{}";
  auto j = api::Json::parse(out, nullptr, false);
  if (j.is_discarded()) return {false, "couldn't check the signature (output not JSON)"};
  if (!j.is_object()) return {false, "couldn't check the signature (output not an object)"};
  // A null or non-string member, such as the subject of an unsigned file, counts as empty and so
  // fails the tests below.
  auto member = [&](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  std::string status = member("status"), subject = member("subject");
  if (status != "Valid") return {false, "signature status is " + (status.empty() ? std::string("missing") : status)};
  if (subject.find(SIGNER) == std::string::npos)
    return {false, "signed by someone other than Cloudflare (" + cut(subject, 80) + ")"};
  return {true, "valid, signed by Cloudflare, Inc."};
}

namespace {

constexpr std::size_t kDigestLength = 64;  // SHA-256 in hex
constexpr std::string_view kAssetNameChars = "._+-";

// The length test makes it the whole text: 64 hex digits followed by anything else don't count.
bool digest_text(std::string_view s) {
  return s.size() == kDigestLength && text::span(s, 0, text::is_hex_digit) == kDigestLength;
}

// The name and digest of a checksum line, "name: digest" or sha256sum's
// "digest  name" ("*" before a binary file's name); none for any other line.
// Scanned by hand: the notes are downloaded text.
std::optional<std::pair<std::string_view, std::string_view>> checksum_line(std::string_view line) {
  const std::size_t name =
      text::span(line, 0, [](char c) { return text::is_word_char(c, kAssetNameChars); });
  // The "name: digest" form. In a sha256sum line the digest itself is read as the name here, but
  // no colon follows it, so control falls through to the second form.
  if (name > 0) {
    std::size_t at = name + text::span(line, name, text::is_space);
    if (at < line.size() && line[at] == ':') {
      ++at;
      at += text::span(line, at, text::is_space);
      if (digest_text(line.substr(at))) return std::pair{line.substr(0, name), line.substr(at)};
    }
  }
  if (line.size() > kDigestLength && digest_text(line.substr(0, kDigestLength))) {
    const std::size_t gap = text::span(line, kDigestLength, text::is_space);
    std::size_t at = kDigestLength + gap;
    if (gap > 0 && at < line.size() && line[at] == '*') ++at;
    // At least one space must separate digest and name, and the name must run to the end of the
    // line, so a digest quoted within a sentence isn't taken for an entry.
    if (gap > 0 && text::word_chars(line.substr(at), kAssetNameChars))
      return std::pair{line.substr(at), line.substr(0, kDigestLength)};
  }
  return std::nullopt;
}

}  // namespace

// Searches release notes for the digest of the Hub's own asset. Backticks and a list marker are
// removed first, so "- `name`: `AB12...`" is read as "name: AB12...". Digests are compared in
// lower case, so the same one listed twice in different case is no conflict.
std::optional<std::string> published_sha256(const std::string& notes) {
  std::optional<std::string> found;
  std::size_t start = 0;
  // With <= a last line without a newline is still read; start then moves past the size and ends
  // the loop.
  while (start <= notes.size()) {
    std::size_t end = notes.find('\n', start);
    if (end == std::string::npos) end = notes.size();
    std::string line = notes.substr(start, end - start);
    start = end + 1;
    std::erase(line, '`');
    line = text::trim(line);
    if (line.rfind("- ", 0) == 0 || line.rfind("* ", 0) == 0) line = text::trim(line.substr(2));
    const auto entry = checksum_line(line);
    if (!entry || entry->first != ASSET) continue;
    const std::string digest = lower(std::string(entry->second));
    // Two different digests for one name: neither can be trusted.
    if (found && *found != digest) return std::nullopt;
    found = digest;
  }
  return found;
}

// For a file whose digest must come from the release itself. A release without a published
// checksum is refused, since nothing else ties the download to it.
std::pair<bool, std::string> verify_copy(const std::string& path, const std::optional<std::string>& published) {
  if (!published) return unchecked("no checksum published");
  auto digest = digest_of(path);
  if (!digest) return unchecked("file unreadable");
  if (*digest != lower(*published)) return unchecked("checksum mismatch");
  return accept(path);
}

// Checks the copy on disk against the digest recorded at install, which needs no network. With no
// recorded digest it has to fetch the release record, so an unrecorded copy is refused while the
// feed can't be reached.
std::pair<bool, std::string> verify_installed(const std::string& path) {
  auto digest = digest_of(path);
  if (!digest) return unchecked("file unreadable");
  api::Json st = state();
  std::string recorded = st.contains("sha256") && st["sha256"].is_string() ? st["sha256"].get<std::string>() : "";
  if (!recorded.empty()) {
    if (*digest != lower(recorded)) return unchecked("checksum mismatch");
    return accept(path);
  }
  // A copy placed here by other means, or a lost record: it must be the
  // latest release's own build.
  std::optional<std::string> published;
  try {
    published = latest_release_record().sha256;
  } catch (const std::exception&) {
    return unchecked("release record unreadable");
  }
  return verify_copy(path, published);
}

std::string release_api() { return env::base_url("HUB_CLOUDFLARED_RELEASE_API", "https://api.github.com"); }

// Throws FetchError for each way the feed can fail; its short kind is what check_for_update puts
// in "last_error", while the longer message is for whoever catches it directly.
Release latest_release_record() {
  http::Request req;
  req.url = release_api() + RELEASE_PATH;
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "corvance-hub"}};
  req.limits = http::small_record();
  auto res = http::send(req);
  if (!res.ok)
    throw FetchError(res.error_kind.empty() ? "transport failure" : res.error_kind,
                     http::failure_sentence("The cloudflared release feed", res));
  if (res.status < 200 || res.status > 299)
    throw FetchError("bad status", "the release list answered HTTP " + std::to_string(res.status));
  auto j = parse_outside_json<api::Json>(res.body);
  if (j.is_discarded()) throw FetchError("not JSON", "the release list is not JSON");
  static const char* kNoBuild = "the latest cloudflared release has no Linux build listed";
  if (!j.is_object()) throw FetchError("no build listed", kNoBuild);
  std::optional<Version> version;
  if (j.contains("tag_name") && j["tag_name"].is_string()) version = parse_version(j["tag_name"].get<std::string>());
  std::string address;
  if (j.contains("assets") && j["assets"].is_array()) {
    for (const auto& a : j["assets"]) {
      // A name that isn't a string simply compares unequal and is passed over. The first matching
      // asset decides, and if it has no address the release is rejected rather than searched
      // further.
      if (!a.is_object() || !a.contains("name") || a["name"] != ASSET) continue;
      if (!a.contains("browser_download_url") || !a["browser_download_url"].is_string())
        throw FetchError("broken release", "the release's " + std::string(ASSET) + " has no download address");
      address = a["browser_download_url"].get<std::string>();
      break;
    }
  }
  if (!version || address.empty()) throw FetchError("no build listed", kNoBuild);
  Release out{*version, address, std::nullopt};
  // A missing checksum is not an error here: sha256 stays empty, the version can still be
  // reported, and verify_copy refuses the file after the download.
  if (j.contains("body") && j["body"].is_string()) out.sha256 = published_sha256(j["body"].get<std::string>());
  return out;
}

std::pair<Version, std::string> latest_release() {
  auto r = latest_release_record();
  return {r.version, r.address};
}

std::string _sha256(const std::string& path) { return backup_engine::hash_file(path); }

// Leaves a verified, executable file at the staging path and returns its digest; the caller
// renames it into place. It must run under lock(), because the staging path is shared.
std::string _download_verified(const std::string& url, const std::optional<Version>& expect_version,
                               const std::optional<std::string>& published) {
  std::string staging = _staging_path();
  // A leftover from an interrupted download must go first, or a reply that writes nothing could
  // leave the old file to be checked as the new one.
  remove_quietly(staging);
  std::FILE* out = nullptr;
  bool write_failed = false;
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "corvance-hub"}};
  req.follow_redirects = true;
  // A trickle ends at the minimum rate, and the whole download in bounded
  // time: every later check and install waits on the lock held meanwhile.
  req.limits = http::download(kMaxDownloadBytes);
  // Streamed to disk: the file is made only once a 2xx reply's body starts.
  req.body_sink = [&](std::string_view piece) {
    if (!out) out = std::fopen(staging.c_str(), "wb");
    if (!out || std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      write_failed = true;
      return false;
    }
    return true;
  };
  auto res = http::send(req);
  // A 2xx reply with an empty body never reaches the sink, so an empty file is made here and then
  // goes through the same verification as any other.
  if (!out && res.ok && res.status >= 200 && res.status <= 299) out = std::fopen(staging.c_str(), "wb");
  if (out && std::fclose(out) != 0) write_failed = true;
  // Reported before the transfer's own result, because stopping the sink can make the transfer
  // fail too, and the disk error is the real cause.
  if (write_failed) throw std::runtime_error("couldn't write the downloaded cloudflared to " + staging);
  if (!res.ok)
    throw FetchError(res.error_kind,
                     "cloudflared download failed: " + http::failure_sentence("The cloudflared download server", res));
  if (res.status < 200 || res.status > 299)
    throw FetchError("bad status", "cloudflared download failed: HTTP " + std::to_string(res.status));
  // Verified before anything runs it, not even for its version.
  auto [accepted, detail] = verify_copy(staging, published);
  if (!accepted) {
    remove_quietly(staging);
    throw std::runtime_error("downloaded cloudflared refused: " + detail);
  }
  ::chmod(staging.c_str(), 0755);
  auto got = binary_version(staging);
  // A binary that gives no version also differs from the expected one and is refused. Without an
  // expected version any answer passes.
  if (expect_version && got != expect_version) {
    remove_quietly(staging);
    throw std::runtime_error("downloaded cloudflared reports version " + fmt(got) + ", expected " +
                             fmt(expect_version));
  }
  return _sha256(staging);
}

// Returns the path of a verified copy, downloading one if needed, and throws when it can't. An
// installed copy that passes is returned without taking the lock, so a start needn't wait for an
// update's download.
std::string ensure_present() {
  if (!managed()) throw std::runtime_error("cloudflared is supplied by the system here, not managed by the Hub");
  std::string act = active_path();
  std::error_code ec;
  if (fs::exists(act, ec) && verify_installed(act).first) {
    api::Json st = state();
    if (!st.contains("version") || !st["version"].is_string() || st["version"].get<std::string>().empty())
      _save({{"version", fmt(binary_version(act))}, {"sha256", _sha256(act)}, {"installed_at", _now()}});
    return act;
  }
  std::lock_guard<std::mutex> held(lock());
  // Checked again under the lock, as another thread may have installed a good copy while this one
  // waited.
  if (fs::exists(act, ec)) {
    auto [accepted, detail] = verify_installed(act);
    if (accepted) return act;
    // Saved before the download, so if that throws, the record still says why the old copy is
    // gone; a successful install clears it.
    _save({{"last_error", "installed copy refused (" + detail + "); downloading a fresh one"},
           {"checked_at", _now()}});
    remove_quietly(act);
  }
  auto release = latest_release_record();
  auto version = release.version;
  std::string digest = _download_verified(release.address, version, release.sha256);
  // Both paths are in the same folder, so the rename puts the complete file in place in one step
  // and the active path never holds a partial download.
  fs::rename(_staging_path(), act);
  std::string now = _now();
  _save({{"version", fmt(version)},
         {"sha256", digest},
         {"installed_at", now},
         {"checked_at", now},
         {"latest", fmt(version)},
         {"last_error", ""}});
  log_line("cloudflared", "installed " + fmt(version));
  return act;
}

// Expected failures, such as an unreachable feed, a refused download or a swap that doesn't
// reconnect, come back as the saved record with "last_error" set. The swap gets two functions:
// apply puts the new copy in place, rollback brings the old one back. It returns whether the new
// copy works.
api::Json check_for_update(const Swap& swap) {
  if (!managed()) return api::Json{{"managed", false}};
  std::lock_guard<std::mutex> held(lock());
  std::string act = active_path();
  std::error_code ec;
  // The installed copy runs for its version only once it passes the same
  // check as before a start; one that doesn't counts as no version, so the
  // update replaces it.
  std::optional<Version> current;
  std::optional<std::string> current_digest;
  if (fs::exists(act, ec) && verify_installed(act).first) {
    current_digest = digest_of(act);
    current = binary_version(act);
  }
  Release release;
  try {
    release = latest_release_record();
  } catch (const FetchError& e) {
    return _save({{"checked_at", _now()}, {"last_error", "couldn't check for updates (" + e.kind() + ")"}});
  } catch (const std::exception&) {
    return _save({{"checked_at", _now()}, {"last_error", "couldn't check for updates (error)"}});
  }
  const Version latest = release.version;
  _save({{"checked_at", _now()}, {"latest", fmt(latest)}});
  // A copy that failed verification has no version here, so it is replaced even when it is the
  // latest release.
  if (current && *current >= latest && *current >= MIN_VERSION)
    return _save({{"version", fmt(current)}, {"last_error", ""}});
  std::string digest;
  try {
    digest = _download_verified(release.address, latest, release.sha256);
  } catch (const std::exception& e) {
    return _save({{"last_error", cut(e.what(), 300)}});
  }
  std::string previous = _previous_path(), staging = _staging_path();
  // The old copy is moved aside before the new one takes its name, replacing any earlier
  // "previous" file. With no active copy, as after a failed check removed it, only the second
  // rename happens.
  auto apply = [act, previous, staging] {
    std::error_code ec2;
    if (fs::exists(act, ec2)) fs::rename(act, previous);
    fs::rename(staging, act);
  };
  // A successful rollback uses up the previous file, so calling it a second time changes nothing.
  auto rollback = [act, previous] {
    std::error_code ec2;
    if (fs::exists(previous, ec2)) fs::rename(previous, act);
  };
  // What the rollback left active, for the record. Only the old copy checked
  // above or the new download is known good and may run for its version; a
  // copy an earlier update left behind gets no digest, so it is checked
  // against the latest release before it next runs.
  auto kept_record = [&act, &current_digest, &digest](api::Json changes) {
    std::error_code ec2;
    std::optional<std::string> kept_digest = fs::exists(act, ec2) ? digest_of(act) : std::nullopt;
    std::optional<Version> kept;
    if (kept_digest && (kept_digest == current_digest || *kept_digest == digest)) kept = binary_version(act);
    else kept_digest = "";
    // The empty digest makes verify_installed skip the recorded comparison and ask the release
    // feed instead.
    changes["sha256"] = *kept_digest;
    changes["version"] = fmt(kept);
    return std::make_pair(changes, kept);
  };
  // The swap starts the new copy through the same check as any start, so
  // the record names it before it becomes active.
  _save({{"sha256", digest}});
  bool healthy = false;
  try {
    healthy = swap(apply, rollback);
  } catch (const std::exception& e) {
    // A swap that throws is rolled back here; one that returns false isn't, so it must have called
    // rollback itself.
    rollback();
    return _save(kept_record(
                     {{"last_error", cut("update to " + fmt(latest) + " failed and was rolled back: " + e.what(), 300)}})
                     .first);
  }
  if (healthy) {
    log_line("cloudflared", "updated " + (current ? fmt(current) : std::string("none")) + " -> " + fmt(latest));
    return _save({{"version", fmt(latest)},
                  {"sha256", digest},
                  {"installed_at", _now()},
                  {"last_error", ""},
                  {"previous", fmt(current)}});
  }
  // Whatever the rollback left active is what runs now: without an old copy
  // that is the new one, or a copy an earlier update left behind.
  auto [changes, kept] = kept_record(api::Json::object());
  changes["last_error"] = "cloudflared " + fmt(latest) + " didn't reconnect; kept " + fmt(kept);
  return _save(changes);
}

// Starts a detached thread that has no stop signal and runs until the process ends. It owns the
// swap function, so whatever that refers to must live as long as the process.
void start_daily_checks(Swap swap) {
  std::thread([swap = std::move(swap)] {
    pthread_setname_np(pthread_self(), "qx-hub-cf-update");
    std::this_thread::sleep_for(seconds(60));
    while (true) {
      try {
        std::error_code ec;
        // Tested anew each round. With no active copy there is nothing to update; the first
        // install is left to ensure_present.
        if (managed() && fs::exists(active_path(), ec)) check_for_update(swap);
      } catch (const std::exception& e) {
        log_line("cloudflared", std::string("update check failed: ") + e.what());
      }
      // Counted from the end of a check, outside the lock and after failures too, so a failed
      // check is tried again one interval later.
      std::this_thread::sleep_for(seconds(CHECK_INTERVAL));
    }
  }).detach();
}

}  // namespace corvance::hub_cloudflared
