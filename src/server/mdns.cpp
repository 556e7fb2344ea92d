#include "server/mdns.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <cctype>
#include <stdexcept>

#include "core/env_readers.h"
#include "core/log.h"
#include "core/text.h"

namespace corvance::server {

namespace {

// Held for the life of the process, never withdrawn.
struct Advertiser {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
};
Advertiser* g_mdns = nullptr;

void release(Advertiser& a) {
  if (a.poll) avahi_threaded_poll_stop(a.poll);
  if (a.client) avahi_client_free(a.client);  // frees its groups too
  if (a.poll) avahi_threaded_poll_free(a.poll);
  a = {};
}

}  // namespace

std::vector<std::string> qualifying_mdns_names(const std::vector<std::string>& hostnames) {
  std::vector<std::string> out;
  for (const auto& h : hostnames) {
    std::string low = text::lower(h);
    if (low.size() >= 6 && low.compare(low.size() - 6, 6, ".local") == 0) out.push_back(h);
  }
  return out;
}

void start_mdns(const std::vector<std::string>& hostnames, const std::optional<std::string>& ip) {
  if (!env::env_true("MDNS_ENABLED", false)) return;
  auto names = qualifying_mdns_names(hostnames);
  if (names.empty() || !ip || ip->empty()) return;

  Advertiser a;
  try {
    AvahiAddress addr{};
    addr.proto = AVAHI_PROTO_INET;
    if (inet_pton(AF_INET, ip->c_str(), &addr.data.ipv4.address) != 1)
      throw std::runtime_error("not an IPv4 address: " + *ip);
    int port = env::env_int("HTTPS_PORT", "443");
    if (port < 0 || port > 65535) throw std::runtime_error("HTTPS_PORT out of range: " + std::to_string(port));

    a.poll = avahi_threaded_poll_new();
    if (!a.poll) throw std::runtime_error("could not create the mDNS event loop");
    int error = 0;
    a.client = avahi_client_new(avahi_threaded_poll_get(a.poll), static_cast<AvahiClientFlags>(0),
                                nullptr, nullptr, &error);
    if (!a.client) throw std::runtime_error(avahi_strerror(error));
    a.group = avahi_entry_group_new(a.client, nullptr, nullptr);
    if (!a.group) throw std::runtime_error(avahi_strerror(avahi_client_errno(a.client)));

    for (const auto& name : names) {
      std::string label = name.substr(0, name.find('.'));
      // Several names share one address: publish no reverse record, so
      // they don't collide with each other or with the machine's own.
      int rc = avahi_entry_group_add_address(a.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                             AVAHI_PUBLISH_NO_REVERSE, name.c_str(), &addr);
      if (rc >= 0)
        rc = avahi_entry_group_add_service(a.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                           static_cast<AvahiPublishFlags>(0), label.c_str(),
                                           "_http._tcp", nullptr, name.c_str(),
                                           static_cast<uint16_t>(port), nullptr);
      if (rc < 0) throw std::runtime_error(avahi_strerror(rc));
    }
    int rc = avahi_entry_group_commit(a.group);
    if (rc < 0) throw std::runtime_error(avahi_strerror(rc));
    if (avahi_threaded_poll_start(a.poll) < 0) throw std::runtime_error("could not start the mDNS event loop");
    g_mdns = new Advertiser(a);
    log_line("mdns", "advertising " + env::quoted_list(names) + " -> " + *ip);
  } catch (const std::exception& e) {
    release(a);
    log_line("mdns", std::string("advertise failed (non-fatal): ") + e.what());
  }
}

}  // namespace corvance::server
