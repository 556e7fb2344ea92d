#pragma once
// The relay's shared state and the Hub's addresses for stores.
//
// RELAY is the one record of what remote access is doing now; the
// supervisor writes it and everyone else reads its fields one at a time
// without the hand-over lock (each field read or write is whole). The
// relay's settings live in hub_settings ("relay_mode", "relay_url"), its
// token and the tunnel client's process id in two files of the data folder.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "hub/db.h"

namespace corvance::hub_relay {

// One field that several threads read and write whole, never torn.
template <class T>
class Whole {
 public:
  explicit Whole(T initial = T{}) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

struct Relay {
  // Guards the supervisor's hand-over sections only.
  std::mutex lock;
  // "off", "quick" or "managed": the mode of the current run.
  Whole<std::string> mode{"off"};
  // The quick tunnel's public address once the client has shown it.
  Whole<std::string> url;
  // The latest error or exit message of the current run, for the owner.
  Whole<std::string> last_error;
  // When the most recent tunnel-client process was started; never cleared.
  Whole<std::optional<Timestamp>> started_at;
  // When the client last reported a registered connection; unset while not
  // connected.
  Whole<std::optional<Timestamp>> connected_at;
  // What is being prepared before the client can start ("Downloading
  // cloudflared"), else empty.
  Whole<std::string> preparing;
};

extern Relay RELAY;

// The value of hub_settings row `key` through `db`; `fallback` when the row
// is missing or its value null. Never commits.
std::string _get(db::Session& db, const std::string& key, const std::string& fallback = "");
// Inserts or replaces row `key` in `db`; the caller commits.
void _set(db::Session& db, const std::string& key, const std::string& value);

// relay_token and relay.pid in the data folder, worked out at every call.
std::string _token_path();
std::string _pid_path();

// HUB_TLS (default "1"), trimmed and lower-cased, is none of "0", "false",
// "no", "off". Read at every call; the one test of HUB_TLS in the Hub.
bool tls_enabled();

// Stores `url` as relay_url in a session of its own and commits.
void _remember_url(const std::string& url);

// The relay address stores should use now: the quick tunnel's address in
// quick mode, the stored relay_url in managed mode, else empty.
std::string current_url();

// The addresses at which a store can reach this Hub, best first: the LAN
// address, the relay address, localhost. Throws std::invalid_argument
// for a HUB_PORT that is not a whole number.
std::vector<std::string> link_urls();

}  // namespace corvance::hub_relay
