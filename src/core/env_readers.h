#pragma once
// Small readers of the process environment: switches, numbers and lists,
// used by start-up and the TLS setup.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvance::env {

// Yes/no switch: unset or blank gives `fallback`; otherwise false only for
// "0", "false" or "no" after trimming and lower-casing.
bool env_true(const std::string& name, bool fallback);
// TLS_ENABLED, on by default.
bool tls_enabled();

// The variable split at ",", pieces trimmed, empty pieces dropped; order,
// case and duplicates kept.
std::vector<std::string> split_env_list(const std::string& name);

// A whole number (text::whole_number) that fits an int; throws
// std::invalid_argument naming the variable for any other text.
int parse_decimal(const std::string& text, const std::string& name);
// The variable read by parse_decimal, `fallback` text when unset.
int env_int(const std::string& name, const std::string& fallback);

struct Sans {
  std::vector<std::string> hostnames;
  std::vector<std::string> ips;
};
// The names the server certificate must cover: TLS_HOSTNAMES plus
// "localhost", TLS_IPS plus the LAN address and "127.0.0.1".
Sans collect_sans(const std::function<std::optional<std::string>()>& detect_lan_ip);

// ['a', 'b']: the list form of the start-up lines.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace corvance::env
