/*
 * Opens a drawer by sending a fixed byte sequence over TCP to a printer found in a register's
 * record or the shop's settings. pop_drawer settles the address, then send_kick tries what it
 * resolves to, one after another under a single connect deadline; a NetError thrown there becomes
 * an "unreachable" result. auto_pop picks the printer on the calling thread and leaves the sending
 * to a detached one. configured_printer searches the other way, from an address to the printer
 * that has it.
 */
#include "integrations/hardware/cash_drawer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "db/repository/register_context.h"
#include "db/repository/register_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance::cash_drawer {

namespace {

constexpr const char* kNoPrinterDetail =
    "No receipt-printer IP is configured (Settings \u2192 Cash Drawer Hardware).";

// A network failure, with the platform's own wording.
struct NetError {
  std::string what;
};

// Owns one descriptor, so each continue, break, return or throw in send_kick's loop closes it. A
// copy would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Never negative, because poll takes a negative time-out as waiting forever; past the deadline it
// gives 0, a single check without waiting.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects within the deadline; an error text when it can't.
std::optional<std::string> connect_one(int fd, const addrinfo* ai,
                                       std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and poll bounds the wait. The old flags come
  // back on success, since the send relies on a blocking socket with a time-out.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    // A signal can end poll early; the time left is worked out anew, so repeats don't stretch the
    // deadline.
    do {
      n = ::poll(&p, 1, remaining_ms(deadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::string("timed out");
    if (n < 0) return std::strerror(errno);
    // Writable only means the attempt is over: a refused connection wakes poll too, and SO_ERROR
    // tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::strerror(err);
  }
  ::fcntl(fd, F_SETFL, flags);
  return std::nullopt;
}

void send_kick(const std::string& ip, long long port, double timeout) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(static_cast<long long>(timeout * 1e6));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (port < 0 || port > 65535) throw NetError{"port out of range"};
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(ip.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw NetError{::gai_strerror(rc)};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  std::string last = "no address";
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock.fd() < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (auto err = connect_one(sock.fd(), ai, deadline)) {
      last = *err;
      if (remaining_ms(deadline) == 0) break;
      continue;
    }
    // The time-out stays on the connection for the send.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout);
    // The fraction goes in microseconds: 2.5 gives 2 seconds and 500000.
    tv.tv_usec = static_cast<suseconds_t>((timeout - std::floor(timeout)) * 1e6);
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    // send may take only part: if 2 of the 5 bytes go, the next round starts at byte 2 with 3
    // left. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE, which by default
    // ends the process.
    while (sent < KICK.size()) {
      ssize_t n = ::send(sock.fd(), KICK.data() + sent, KICK.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw NetError{errno == EAGAIN || errno == EWOULDBLOCK ? "timed out"
                                                                       : std::strerror(errno)};
      sent += static_cast<std::size_t>(n);
    }
    return;
  }
  throw NetError{last};
}

}  // namespace

PrinterChoice resolve_printer(std::optional<long long> register_id) {
  if (!register_id) register_id = register_context::get_current_register();
  if (register_id) {
    try {
      if (auto reg = register_repo::get_register(*register_id)) {
        std::string ip = text::trim(reg->printer_ip.value_or(""));
        if (!ip.empty()) {
          long long port = reg->printer_port.value_or(0);
          // A register's port that is absent or 0 becomes DEFAULT_PORT.
          return {ip, port == 0 ? DEFAULT_PORT : port, "register:" + reg->name};
        }
      }
    } catch (...) {
      // An unreadable register is one without a printer: the shop's is used.
    }
  }
  return {settings_repo::printer_ip(), settings_repo::printer_port(), "shop"};
}

PopResult pop_drawer(const PopArgs& args) {
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(args.timeout >= 0)) throw std::invalid_argument("timeout must be non-negative");
  std::string source = "explicit";
  std::string ip;
  std::optional<long long> port = args.port;
  // A given ip, even "", skips the lookup, so "" ends as "no_printer" instead of falling back to
  // the shop. A given port wins over the printer's own.
  if (!args.ip) {
    PrinterChoice choice = resolve_printer(args.register_id);
    ip = choice.ip;
    source = choice.source;
    if (!port) port = choice.port;
  } else {
    ip = *args.ip;
  }
  if (!port) port = settings_repo::printer_port();
  if (ip.empty()) return {false, "no_printer", kNoPrinterDetail, std::nullopt};
  const std::string where = ip + ":" + std::to_string(*port);
  try {
    send_kick(ip, *port, args.timeout);
  } catch (const NetError& e) {
    return {false, "unreachable", "Could not reach the printer at " + where + " (" + e.what + ").",
            std::nullopt};
  }
  return {true, "sent", "Drawer-kick sent to " + where + ".", source};
}

void auto_pop() {
  if (!settings_repo::drawer_auto_pop()) return;
  PrinterChoice printer;
  try {
    // Here, on the request's thread, where its register binding is visible.
    printer = resolve_printer();
  } catch (...) {
    return;
  }
  if (printer.ip.empty()) return;
  // Captured by value, as `printer` is gone once auto_pop returns. An exception leaving the
  // thread's function would end the process, hence both catches.
  std::thread([ip = printer.ip, port = printer.port] {
    try {
      pop_drawer({.ip = ip, .port = port});
    } catch (const std::exception& e) {
      log_line("drawer", std::string("auto-pop failed: ") + e.what());
    } catch (...) {
      log_line("drawer", "auto-pop failed: unknown error");
    }
  }).detach();
}

std::optional<PrinterChoice> configured_printer(const std::string& ip) {
  const std::string wanted = text::trim(ip);
  if (wanted.empty()) return std::nullopt;
  // Registers come before the shop, so an address set in both gives the first matching register's
  // port and name.
  for (const auto& reg : register_repo::list_registers(false)) {
    if (text::trim(reg.printer_ip.value_or("")) != wanted) continue;
    const long long port = reg.printer_port.value_or(0);
    return PrinterChoice{wanted, port == 0 ? DEFAULT_PORT : port, "register:" + reg.name};
  }
  if (text::trim(settings_repo::printer_ip()) == wanted)
    return PrinterChoice{wanted, settings_repo::printer_port(), "shop"};
  return std::nullopt;
}

}  // namespace corvance::cash_drawer
