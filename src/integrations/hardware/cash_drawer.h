#pragma once
// Fires the cash drawer through the network ESC/POS receipt printer it is
// wired to: the generate-pulse command sent alone over raw TCP. The printer
// of the register doing the work wins; the shop's printer settings serve
// registers without one. Expected failures (nothing configured, printer off
// line) come back in the result, never as an error, so the counter keeps
// working without hardware.
#include <array>
#include <optional>
#include <string>

namespace corvance::cash_drawer {

// ESC p 0 25 250: pulse pin 2 for 50 ms, then 500 ms off.
inline constexpr std::array<unsigned char, 5> KICK = {0x1B, 0x70, 0x00, 0x19, 0xFA};
inline constexpr double TIMEOUT_SECONDS = 3.0;
inline constexpr long long DEFAULT_PORT = 9100;

struct PrinterChoice {
  std::string ip;      // empty when nothing is configured
  long long port = DEFAULT_PORT;
  std::string source;  // "register:<name>" or "shop"
};

// The printer of `register_id` (else of the request's register) when it has
// an address of its own, else the shop's printer settings. A failure reading
// the register falls back to the shop's settings.
PrinterChoice resolve_printer(std::optional<long long> register_id = std::nullopt);

struct PopArgs {
  std::optional<std::string> ip = std::nullopt;  // an explicit printer; "" means none
  std::optional<long long> port = std::nullopt;
  double timeout = TIMEOUT_SECONDS;
  std::optional<long long> register_id = std::nullopt;
};

// reason: "sent" (ok), "no_printer" or "unreachable"; printer only when sent.
struct PopResult {
  bool ok = false;
  std::string reason;
  std::string detail;
  std::optional<std::string> printer;
};

// Connects, sends the kick once, closes. Must not be handed a negative
// time-out (std::invalid_argument). Safe from any thread; a background
// caller passes ip and port it resolved in the request thread.
PopResult pop_drawer(const PopArgs& args = {});

// The kick after a committed cash movement: when auto-pop is on and a
// printer is configured for the request's register (or the shop), kicks it
// from a thread of its own. Never waits for the printer and never reports
// its failures; must run on the request's thread. A failure to read the
// auto-pop setting reaches the caller.
void auto_pop();

// Whether `ip` is a printer address an admin configured: some register's
// printer or the shop's. Gives that printer (with its configured port), or
// nothing, so no request can aim a kick at an address of its own choosing.
std::optional<PrinterChoice> configured_printer(const std::string& ip);

}  // namespace corvance::cash_drawer
