#pragma once
// A loopback TCP proxy in front of the test database that reads the
// PostgreSQL protocol as it passes and, when armed, breaks one connection at
// the COMMIT: after the database has committed and before its answer comes
// back, or before the COMMIT reaches the database at all. Everything else
// passes unchanged. The address it gives asks for no TLS, so the messages
// can be read.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvance::outage_test {

class PgCutProxy {
 public:
  enum class Cut {
    none,
    // The database's answer "COMMIT" is held back and the connection closed
    // both ways: the transaction is stored, the client never hears so.
    answer,
    // The client's COMMIT is held back; the database hears the end of the
    // stream instead (and rolls back), while what it answers before that
    // still reaches the client.
    request,
    // The same, but the database hears nothing at all (a cut cable): its
    // side stays open, the transaction with it, until someone ends it.
    request_unheard,
    // The COMMIT reaches the database with the statements sent beside it,
    // and none of their answers comes back: the transaction is stored.
    every_answer,
    // The proxy goes silent as the COMMIT comes (held back, so the
    // database never hears it): it forwards nothing more either way on any
    // connection and closes none, and new connections are taken and never
    // served. As a cut cable looks from here, but with our data still
    // acknowledged by this host's kernel.
    stall,
    // The COMMIT reaches the database, and from then on that connection is
    // silent both ways, open at both ends: the transaction is stored, the
    // client hears nothing. With `then_unreachable`, every connection goes
    // silent then and new ones are taken and never served, as in a stall.
    silent_after_commit,
  };

  // In front of the database at `url` (a libpq URL or key=value string).
  // Not `listening`, its port is taken and refuses connections until
  // listen(): a database that is not up yet.
  explicit PgCutProxy(const std::string& url, bool listening = true) {
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), nullptr);
    for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
      if (!o->val) continue;
      const std::string k = o->keyword;
      if (k == "port") upstream_port_ = std::stoi(o->val);
      if (k == "dbname") dbname_ = o->val;
      if (k == "user") user_ = o->val;
      if (k == "password") password_ = o->val;
    }
    PQconninfoFree(opts);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) listen();
  }

  // Starts taking connections (once).
  void listen() {
    if (acceptor_.joinable()) return;
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~PgCutProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    close_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }

  // The address to give the pool.
  std::string url() const {
    std::string u = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + dbname_ +
                    " sslmode=disable gssencmode=disable";
    if (!user_.empty()) u += " user=" + user_;
    if (!password_.empty()) u += " password=" + password_;
    return u;
  }

  // Breaks the next COMMIT that passes, once. With `then_unreachable`, at
  // that moment every connection through the proxy closes and new ones are
  // refused: the database can't be asked afterwards either.
  void arm(Cut cut, bool then_unreachable = false) {
    unreachable_after_ = then_unreachable;
    cut_ = cut;
  }
  // Whether the armed cut has happened.
  bool cut_done() const { return done_; }
  // Goes silent now, as the stall cut does.
  void stall() { stalled_ = true; }
  // Only the connections open now go silent, as in a stall; later ones are
  // served: one client's way to the database is cut, not everyone's.
  void stall_open_links() {
    std::lock_guard lock(mu_);
    for (auto& l : links_) l->silent = true;
  }

  // Goes silent now on the open connections whose start-up message named
  // `application_name` only, as stall() does on all of them; the others,
  // and connections opened later, pass on. Returns how many went silent.
  int stall_named(const std::string& application_name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& l : links_)
      if (l->application_name == application_name) {
        l->silent = true;
        ++n;
      }
    return n;
  }
  // The first connection that sends a statement holding `text` goes silent
  // there, that statement held back, as the others pass on.
  void stall_at(const std::string& text) {
    std::lock_guard lock(mu_);
    stall_text_ = text;
    stall_armed_ = true;
  }
  // Whether stall_at() has found its statement.
  bool stalled_at() const { return stall_found_; }

  // The connections opened from now on whose start-up message names
  // `application_name` are told, at their start, that the database's
  // server process serving them is `pid`, as a connection pooler's
  // stand-in number is: what the client knows of it is not the database's.
  void stand_in_pid(const std::string& application_name, std::uint32_t pid) {
    std::lock_guard lock(mu_);
    stand_in_name_ = application_name;
    stand_in_pid_ = pid;
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::atomic<bool> swallow{false};  // this link's answers are dropped from now on
    std::atomic<bool> silent{false};   // this link alone is stalled
    std::string application_name;      // from its start-up message, under mu_
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
      ::close(client);
      ::close(server);
    }
  };

  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      if (refusing_) {
        ::close(c);
        continue;
      }
      if (stalled_) {
        std::lock_guard lock(mu_);
        unserved_.push_back(c);  // open, never read
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      auto link = std::make_shared<Link>();
      link->client = c;
      link->server = s;
      std::lock_guard lock(mu_);
      links_.push_back(link);
      threads_.emplace_back([this, link] { client_to_server(*link); });
      threads_.emplace_back([this, link] { server_to_client(*link); });
    }
  }

  // While stalled, a link's threads read and forward nothing more, until
  // the proxy goes away.
  bool silent(const Link& l) const { return stalled_ || l.silent; }
  void hold_while_stalled(const Link& l) {
    while (silent(l) && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The value of `key` in a start-up message's parameters.
  static std::string startup_value(std::string_view m, std::string_view key) {
    std::size_t at = 8;  // length and protocol version
    while (at < m.size() && m[at] != '\0') {
      const std::size_t k_end = m.find('\0', at);
      if (k_end == std::string_view::npos) break;
      const std::size_t v_end = m.find('\0', k_end + 1);
      if (v_end == std::string_view::npos) break;
      if (m.substr(at, k_end - at) == key) return std::string(m.substr(k_end + 1, v_end - k_end - 1));
      at = v_end + 1;
    }
    return "";
  }

  // Whether `m` is the statement stall_at() waits for; disarms it.
  bool is_stall_statement(char type, std::string_view m) {
    if (!stall_armed_ || (type != 'Q' && type != 'P')) return false;
    std::lock_guard lock(mu_);
    if (!stall_armed_ || m.find(stall_text_) == std::string_view::npos) return false;
    stall_armed_ = false;
    stall_found_ = true;
    return true;
  }

  static bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Whole messages in `buf` from `from` on, one at a time: `each` gets the
  // type byte (0 for the untyped start-up message) and the whole message,
  // and says whether to go on.
  template <class F>
  static void for_messages(const std::string& buf, std::size_t at, bool& startup, F each) {
    while (true) {
      const std::size_t head = startup ? 4 : 5;
      if (buf.size() - at < head) return;
      std::uint32_t len;
      std::memcpy(&len, buf.data() + at + (startup ? 0 : 1), 4);
      len = ntohl(len);
      const std::size_t whole = (startup ? 0 : 1) + len;
      if (buf.size() - at < whole) return;
      const char type = startup ? 0 : buf[at];
      if (!each(type, std::string_view(buf).substr(at, whole))) return;
      startup = false;
      at += whole;
    }
  }

  // A client's COMMIT, as a simple query or as the text of a Parse.
  static bool is_commit_request(char type, std::string_view m) {
    if (type == 'Q') return m.substr(5) == std::string_view("COMMIT\0", 7);
    if (type != 'P') return false;
    std::string_view body = m.substr(5);
    const std::size_t name_end = body.find('\0');
    return name_end != std::string_view::npos &&
           body.substr(name_end + 1, 7) == std::string_view("COMMIT\0", 7);
  }

  // Fires the armed cut of kind `kind`, once.
  bool fire(Cut kind) {
    Cut expected = kind;
    if (!cut_.compare_exchange_strong(expected, Cut::none)) return false;
    done_ = true;
    if (unreachable_after_ && kind == Cut::silent_after_commit) {
      stalled_ = true;
    } else if (unreachable_after_) {
      refusing_ = true;
      close_all();
    }
    return true;
  }

  void client_to_server(Link& l) {
    std::string buf;
    bool startup = true;
    char chunk[16384];
    while (true) {
      hold_while_stalled(l);
      if (stopping_) break;
      ssize_t n = ::recv(l.client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      bool held = false, unheard = false, silence_after_send = false;
      if (silent(l)) continue;  // read before the stall; kept, never forwarded
      std::size_t sent_to = 0;
      for_messages(buf, 0, startup, [&](char type, std::string_view m) {
        if (type == 0) {
          std::lock_guard lock(mu_);
          l.application_name = startup_value(m, "application_name");
        }
        if (is_stall_statement(type, m)) {
          l.silent = true;
          return false;  // it and what follows stay here
        }
        const Cut armed = cut_;
        if (armed == Cut::every_answer && is_commit_request(type, m) && fire(armed))
          l.swallow = true;  // before the COMMIT goes on: every answer to it comes after
        if (armed == Cut::silent_after_commit && is_commit_request(type, m) && fire(armed))
          silence_after_send = true;  // it and what was sent beside it go on
        if (armed == Cut::stall && is_commit_request(type, m) && fire(armed)) {
          stalled_ = true;
          return false;  // the COMMIT and what follows stay here
        }
        if ((armed == Cut::request || armed == Cut::request_unheard) && is_commit_request(type, m) &&
            fire(armed)) {
          held = true;
          unheard = armed == Cut::request_unheard;
          return false;
        }
        sent_to += m.size();
        return true;
      });
      // Silent before the COMMIT goes: its answer must not slip back.
      if (silence_after_send) l.silent = true;
      if (!send_all(l.server, buf.data(), sent_to)) break;
      buf.erase(0, sent_to);
      sent_to = 0;
      if (silent(l)) continue;
      if (held && unheard) {
        ::shutdown(l.client, SHUT_RDWR);
        return;
      }
      if (held) {
        // The database reads the end of the stream where the COMMIT was.
        ::shutdown(l.server, SHUT_WR);
        return;
      }
      buf.erase(0, sent_to);
    }
    ::shutdown(l.server, SHUT_RDWR);
    ::shutdown(l.client, SHUT_RDWR);
  }

  void server_to_client(Link& l) {
    std::string buf;
    bool startup = false;  // the server's messages all carry a type
    char chunk[16384];
    while (true) {
      hold_while_stalled(l);
      if (stopping_) break;
      ssize_t n = ::recv(l.server, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      if (l.swallow) break;  // dropped: the client hears only the close
      if (silent(l)) continue;  // read before the stall; never forwarded
      buf.append(chunk, static_cast<std::size_t>(n));
      bool cut = false;
      std::size_t sent_to = 0;
      for_messages(buf, 0, startup, [&](char type, std::string_view m) {
        if (type == 'K' && m.size() == 13) {  // BackendKeyData: the server process, then its key
          std::lock_guard lock(mu_);
          if (stand_in_pid_ != 0 && l.application_name == stand_in_name_) {
            const std::uint32_t pid = htonl(stand_in_pid_);
            std::memcpy(buf.data() + (m.data() - buf.data()) + 5, &pid, 4);
          }
        }
        if (cut_ == Cut::answer && type == 'C' && m.substr(5) == std::string_view("COMMIT\0", 7) &&
            fire(Cut::answer)) {
          cut = true;
          return false;
        }
        sent_to += m.size();
        return true;
      });
      if (!send_all(l.client, buf.data(), sent_to) || cut) break;
      buf.erase(0, sent_to);
    }
    ::shutdown(l.server, SHUT_RDWR);
    ::shutdown(l.client, SHUT_RDWR);
  }

  void close_all() {
    std::lock_guard lock(mu_);
    for (int c : unserved_) ::close(c);
    unserved_.clear();
    for (auto& l : links_) {
      ::shutdown(l->client, SHUT_RDWR);
      ::shutdown(l->server, SHUT_RDWR);
    }
  }

  int upstream_port_ = 5432;
  std::string dbname_, user_, password_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false}, refusing_{false}, unreachable_after_{false}, done_{false}, stalled_{false};
  std::atomic<Cut> cut_{Cut::none};
  std::atomic<bool> stall_armed_{false}, stall_found_{false};
  std::string stall_text_;  // under mu_
  std::string stand_in_name_;        // under mu_
  std::uint32_t stand_in_pid_ = 0;  // under mu_
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<int> unserved_;  // taken while stalled
  std::vector<std::thread> threads_;
};

}  // namespace corvance::outage_test
