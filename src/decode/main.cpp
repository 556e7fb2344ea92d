// corvance-decode, the decode helper: reads one picture on its standard
// input and answers on its standard output with what its PDF417 barcode
// holds. The server starts one for every picture it reads, under limits it
// sets before the first byte arrives (pdf417_decode).
//
// Before it reads anything it shuts itself in (decode_filter) and says so
// with the seal; the server sends the picture only then. The answer is one
// letter (decode_answer): R and the payload, N (no symbol), M (out of
// memory).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "decode/filter.h"
#include "integrations/id_scan/decode_answer.h"
#include "integrations/id_scan/decode_child.h"
#include "integrations/id_scan/picture_decode.h"

#ifdef CORVANCE_DECODE_TRIALS
#include <cstdint>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#ifdef CORVANCE_SANITIZE
// The sanitized build's helper: no leak check at its end (it takes calls
// the filter refuses, and the process is gone a moment later anyway).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

// More than the server sends (its uploads stop at 10 MB).
constexpr std::size_t kMaxInput = std::size_t{16} << 20;

bool read_input(std::string& data) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (data.size() + static_cast<std::size_t>(n) > kMaxInput) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void write_all(const std::string& out) {
  for (std::size_t at = 0; at < out.size();) {
    const ssize_t n = ::write(1, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

#ifdef CORVANCE_DECODE_TRIALS
// Only in the tests' build of the helper: a decoder that crashes, hangs or
// grows without end, once its input is read, or one run by code that tries
// to reach past its picture: the server's environment, a file, the network.
// Whatever it manages to read it writes out.
pid_t g_parent = 0;  // taken before the filter holds

void write_what_is_read(int fd) {
  char buf[4096];
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) write_all(std::string(buf, static_cast<std::size_t>(n)));
}

void trial(const char* what, const char* arg) {
  const std::string t = what ? what : "";
  if (t == "environ") {
    const std::string path = "/proc/" + std::to_string(g_parent) + "/environ";
    write_what_is_read(::open(path.c_str(), O_RDONLY));
  }
  if (t == "open" && arg) write_what_is_read(::open(arg, O_RDONLY));
  if (t == "connect" && arg) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(arg)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      write_all("connected");
      write_what_is_read(s);
    }
  }
  if (t == "crash") {  // a fault, not a signal sent: that would take a call the filter refuses
    int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  if (t == "hang") {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  if (t == "grow") {
    std::vector<std::unique_ptr<char[]>> held;
    for (;;) {
      held.emplace_back(new char[std::size_t{16} << 20]);
      std::memset(held.back().get(), 1, std::size_t{16} << 20);
    }
  }
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  using namespace corvance;
  [[maybe_unused]] const char* what = argc > 1 ? argv[1] : nullptr;
  std::optional<std::string> not_sealed;
#ifdef CORVANCE_DECODE_TRIALS
  g_parent = ::getppid();
  // A machine whose kernel refuses the filter.
  if (what && std::string(what) == "filter-refused") not_sealed = "seccomp_load: Invalid argument";
#endif
  if (!not_sealed) not_sealed = decode_filter::install();
  if (not_sealed) {
    // Nothing of the picture is read without the filter.
    write_all(decode_answer::kNotSealed + *not_sealed);
    return 1;
  }
  write_all(std::string(1, decode_child::kSealed));

  std::string data;
  if (!read_input(data)) {
    write_all(std::string(1, decode_answer::kNoSymbol));
    return 0;
  }
  picture_decode::Symbol symbol;
  try {
#ifdef CORVANCE_DECODE_TRIALS
    trial(what, argc > 2 ? argv[2] : nullptr);
#endif
    symbol = picture_decode::read_symbol(data);
  } catch (const std::bad_alloc&) {
    symbol.out_of_memory = true;
  }
  if (symbol.payload)
    write_all(decode_answer::kRead + *symbol.payload);
  else
    write_all(std::string(1, symbol.out_of_memory ? decode_answer::kOutOfMemory : decode_answer::kNoSymbol));
  return 0;
}
