#include "route_sweep/flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <random>
#include <thread>

#include "support/resident_memory.h"

namespace corvance::testing::sweep {

Answer send_one(int port, const std::string& request) {
  Answer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  // A flood that stalls fails the test rather than hanging it.
  timeval wait{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  // A refusal may come before the body has gone: the answer is read anyway.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string head;
  char piece[65536];
  std::size_t end = std::string::npos;
  for (;;) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    if (end == std::string::npos) {
      head.append(piece, static_cast<std::size_t>(n));
      end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        out.body_bytes = head.size() - end - 4;
        out.start = head.substr(end + 4, 300);
        head.resize(end + 2);
      }
    } else {
      out.body_bytes += static_cast<std::uint64_t>(n);
      if (out.start.size() < 300) out.start.append(piece, std::min<std::size_t>(static_cast<std::size_t>(n), 300));
    }
  }
  ::close(fd);
  if (end == std::string::npos || head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return out;
  out.status = std::atoi(head.c_str() + 9);
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.retry_after = lower.find("\r\nretry-after:") != std::string::npos;
  return out;
}

Figures flood(pid_t pid, int port, const std::vector<const std::string*>& requests) {
  Figures f;
  f.before = status_bytes(pid, "VmRSS");
  std::vector<Answer> answers(requests.size());
  // The machine is shared: a route far past its bound ends the server
  // rather than the machine's memory.
  std::atomic<bool> done{false};
  std::uint64_t seen = 0;  // the most the guard saw
  std::thread guard([&] {
    while (!done.load()) {
      const std::uint64_t now = status_bytes(pid, "VmRSS");
      seen = std::max(seen, now);
      if (now > f.before + kGuardBytes) {
        ::kill(pid, SIGKILL);
        f.guard_ended = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  f.peak = peak_while(pid, [&] {
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < requests.size(); ++i)
      senders.emplace_back([&, i] { answers[i] = send_one(port, *requests[i]); });
    for (auto& t : senders) t.join();
  });
  // Handlers may work on after their clients have gone: the guard watches
  // the 3 s after too.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done.store(true);
  guard.join();
  f.peak = std::max(f.peak, seen);
  if (f.guard_ended) return f;
  f.after = status_bytes(pid, "VmRSS");
  for (const Answer& a : answers) {
    ++f.statuses[a.status];
    if (!f.sample.count(a.status)) f.sample[a.status] = a.start.substr(0, std::getenv("CORVANCE_SWEEP_ANSWERS") ? 300 : 100);
    // Done, refused for what it is, or busy with a time to come back. A 413
    // or a 408 would mean the flood's own input was wrong for the route.
    const bool ok = (a.status >= 200 && a.status < 400) ||
                    (a.status >= 400 && a.status < 500 && a.status != 408 && a.status != 413) ||
                    (a.status == 503 && a.retry_after);
    if (!ok && f.odd.empty()) f.odd = std::to_string(a.status) + " " + a.start;
  }
  return f;
}

std::string request(const std::string& method, const std::string& target, const std::string& type,
                    const std::string& body, const std::string& token,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) out += "Authorization: Bearer " + token + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  if (!type.empty() || !body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string empty_texts(std::size_t bytes) {
  std::string out = "[\"\"";
  while (out.size() + 4 <= bytes) out += ",\"\"";
  return out + "]";
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_field, const std::string& file_type, const std::string& file) {
  std::string out;
  for (const auto& [name, value] : fields)
    for (const std::string_view piece :
         {std::string_view("--"), std::string_view(kFormBoundary),
          std::string_view("\r\nContent-Disposition: form-data; name=\""), std::string_view(name),
          std::string_view("\"\r\n\r\n"), std::string_view(value), std::string_view("\r\n")})
      out.append(piece);
  if (!file_field.empty())
    for (const std::string_view piece :
         {std::string_view("--"), std::string_view(kFormBoundary),
          std::string_view("\r\nContent-Disposition: form-data; name=\""), std::string_view(file_field),
          std::string_view("\"; filename=\""), std::string_view(file_type == "text/csv" ? "upload.csv" : "upload"),
          std::string_view("\"\r\nContent-Type: "), std::string_view(file_type),
          std::string_view("\r\n\r\n"), std::string_view(file), std::string_view("\r\n")})
      out.append(piece);
  out.append("--").append(kFormBoundary).append("--\r\n");
  return out;
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()) +
         " s";
}

std::string memory_of(const Figures& f) {
  return "before " + mib(f.before) + ", peak +" + mib(f.peak - std::min(f.peak, f.before)) + ", after " +
         (f.after >= f.before ? "+" + mib(f.after - f.before) : "-" + mib(f.before - f.after));
}

std::string statuses_of(const Figures& f) {
  std::string out;
  for (const auto& [status, n] : f.statuses) out += " " + std::to_string(status) + "x" + std::to_string(n);
  const char* all = std::getenv("CORVANCE_SWEEP_ANSWERS");
  for (const auto& [status, text] : f.sample)
    if ((status != 200 && status != 503) || (all && std::string(all) == "1"))
      out += " [" + std::to_string(status) + ": " + text + "]";
  return out;
}

bool row_chosen(const std::string& key) {
  const char* rows = std::getenv("CORVANCE_SWEEP_ROWS");
  return !rows || !*rows || key.find(rows) != std::string::npos;
}

}  // namespace corvance::testing::sweep
