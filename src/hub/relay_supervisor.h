#pragma once
// Remote access: the supervisor that runs the tunnel client in "quick" or
// "managed" mode and restarts it with a growing delay, the provisioning of a
// managed tunnel, the control the console uses, and the swap that installs
// a new tunnel-client copy under a running tunnel.
//
// The client gets a minimal environment (plus TUNNEL_TOKEN in managed mode),
// never the Hub's database URLs; its token is read from relay_token at every
// start and is never logged. Besides relay.pid the supervisor records the
// client's identity (executable and start time) in relay.pid.id, so that the
// clean-up at the next start only ever kills the Hub's own client.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "core/time.h"

namespace corvance::hub_relay {

inline constexpr const char* RELAY_ERROR_NO_CLIENT =
    "cloudflared isn't installed on this machine (or HUB_CLOUDFLARED is wrong).";
inline constexpr const char* RELAY_ERROR_NO_TOKEN =
    "No relay token. Turn on remote access again to provision one.";
inline constexpr const char* BAD_MODE = "mode must be off, quick or managed";

// HUB_RELAY_ORIGIN_PORT (default 9444), read once.
int origin_port();
// The client to run when the Hub doesn't manage its own copy:
// HUB_CLOUDFLARED when it names a regular file; else the managed copy when
// present; else "cloudflared" on PATH; else none.
std::optional<std::string> cloudflared_path();

// The first quick-tunnel address in a line of the client's output:
// "https://", one host label of a-z 0-9 "-" (not "api") and the quick-tunnel
// domain; none when the line holds no such address.
std::optional<std::string> quick_url_in(std::string_view line);

void start(const std::string& mode);
void stop();
bool running();
void _kill_leftover();
std::string proc_id_path();

// Control.
struct Status {
  std::string mode;  // off, quick or managed
  std::string url;   // the relay's public address; "" while none
  bool running = false;
  bool connected = false;
  std::string preparing;   // what it is getting ready, or ""
  std::string last_error;  // "" when none
  api::Json cloudflared;   // the tunnel client's record (cloudflared::info) and "available"
  std::optional<Timestamp> started_at;
};
Status status();
void set_mode(const std::string& mode);  // DomainError for the owner
void start_from_settings();
// The Hub's start-up hook: the relay from the stored mode, then the daily
// tunnel-client update checks.
void on_hub_start();
void check_cloudflared_now();
// HUB_RELAY_PROVISION_URL as given, else the service's default address.
std::string provision_url();
void provision();  // DomainError for the owner; other errors pass through
bool swap_binary(const std::function<void()>& apply, const std::function<void()>& rollback);

// Tests: called with the length in seconds of every wait of the supervisor
// (a restart delay or a wait for an executable) before it begins.
void set_wait_observer(std::function<void(int)> observer);

}  // namespace corvance::hub_relay
