#pragma once
// mDNS advertisement of the server's ".local" host names (MDNS_ENABLED,
// off by default), each with an "_http._tcp" service record pointing at
// the HTTPS port. Never fatal: a failure costs one line.
#include <optional>
#include <string>
#include <vector>

namespace corvance::server {

// Called once, on the HTTPS road of start-up. `ip` is the LAN IPv4 address
// or nullopt. The advertiser lives until the process ends.
void start_mdns(const std::vector<std::string>& hostnames, const std::optional<std::string>& ip);

// The host names that get a record: those ending in ".local" (any case).
std::vector<std::string> qualifying_mdns_names(const std::vector<std::string>& hostnames);

}  // namespace corvance::server
