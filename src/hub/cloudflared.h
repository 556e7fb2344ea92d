#pragma once
// The Hub's own copy of the tunnel client (cloudflared): where it lives, the
// state record beside it, its version, the signature check that every copy
// passes before it runs, the first download and the daily update.
//
// On this platform the files keep their meaning without ".exe": in
// <data folder>/bin the active copy "cloudflared", the last good copy
// "cloudflared.previous", the download target "cloudflared.staging" and the
// record "cloudflared.json". The release asset is the Linux build.
//
// Trust: a download is accepted only when its SHA-256 equals the checksum
// that the same release record lists for the asset in its notes (read over
// the release API's verified TLS connection); the installed copy is held to
// the digest recorded when it was accepted. A signature checker named by
// HUB_CLOUDFLARED_CHECKER (given the file through QX_VERIFY_PATH) must
// accept it as well. Nothing refused ever runs, not even for its version.
// HUB_CLOUDFLARED naming a client turns all of this off; the relay then
// runs that client.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "api/json.h"
#include "core/time.h"

namespace corvance::hub_cloudflared {

struct Version {
  int year = 0, month = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

inline constexpr Version MIN_VERSION{2025, 1, 0};
inline constexpr int SUPPORT_MONTHS = 12;
inline constexpr int WARN_MONTHS = 10;
inline constexpr int CHECK_INTERVAL = 86400;
inline constexpr const char* ASSET = "cloudflared-linux-amd64";
inline constexpr const char* SIGNER = "O=\"Cloudflare, Inc.\"";
inline constexpr const char* RELEASE_PATH = "/repos/cloudflare/cloudflared/releases/latest";

// One second of the waits of the relay and of the updates; tests shorten it.
std::chrono::milliseconds second();
void set_second(std::chrono::milliseconds unit);

// Held over every install and every update check; not re-entrant.
std::mutex& lock();

std::string _bin_dir();
std::string active_path();
std::string _previous_path();
std::string _staging_path();
std::string _state_path();

api::Json state();                                  // {} when unreadable; never throws
api::Json _save(const api::Json& changes);          // merges, writes, returns the record
std::string _now();                                 // "YYYY-MM-DDTHH:MM:SS+00:00"

std::optional<Version> parse_version(const std::optional<std::string>& text);
std::string fmt(const std::optional<Version>& v);
std::optional<Version> binary_version(const std::string& path);
std::optional<int> age_months(const std::optional<Version>& v);
std::optional<int> age_months(const std::optional<Version>& v, Date today);
bool managed();
api::Json info();
api::Json info(Date today);

// The configured signature checker command, none when HUB_CLOUDFLARED_CHECKER
// is unset or blank.
std::optional<std::string> checker();
// Runs the checker on `path`: (ok, detail); never throws. Without a checker
// configured it refuses with "couldn't check the signature (no checker)".
std::pair<bool, std::string> verify_signature(const std::string& path);

// The digest a release's notes publish for ASSET: one line "<name>: <hex>"
// or "<hex>  <name>" per asset. None when it isn't listed, or is listed
// twice with different digests.
std::optional<std::string> published_sha256(const std::string& notes);
// The file's SHA-256 against `published`, then the checker when one is
// configured: (ok, detail); never throws.
std::pair<bool, std::string> verify_copy(const std::string& path, const std::optional<std::string>& published);
// The check of the installed copy before it runs: its digest against the one
// recorded when it was accepted (or, with none recorded, the one the latest
// release publishes), then the checker when one is configured.
std::pair<bool, std::string> verify_installed(const std::string& path);

// A failure of the release query or the download, with a short name of its
// kind ("connect failure", "bad status", "not JSON", "no build listed", ...).
class FetchError : public std::runtime_error {
 public:
  FetchError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The release API's base address: HUB_CLOUDFLARED_RELEASE_API, default the
// public GitHub API.
std::string release_api();
struct Release {
  Version version;
  std::string address;                // download address of ASSET
  std::optional<std::string> sha256;  // what the notes publish for ASSET
};
Release latest_release_record();
std::pair<Version, std::string> latest_release();
std::string _sha256(const std::string& path);
// Downloads to the staging file and keeps it only when verify_copy accepts
// it against `published` and it then reports `expect_version`.
std::string _download_verified(const std::string& url, const std::optional<Version>& expect_version,
                               const std::optional<std::string>& published);
std::string ensure_present();

// The swap contract: stop what runs the active copy, apply, and say
// whether the tunnel is healthy on the new copy (having rolled back and
// restarted when not).
using Swap = std::function<bool(const std::function<void()>& apply, const std::function<void()>& rollback)>;
api::Json check_for_update(const Swap& swap);
void start_daily_checks(Swap swap);

}  // namespace corvance::hub_cloudflared
