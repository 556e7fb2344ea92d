// corvance-decode, the decode helper: reads one picture on its standard
// input and answers on its standard output with what its PDF417 barcode
// holds. The server starts one for every picture it reads, under limits it
// sets before the first byte arrives (pdf417_decode).
//
// The answer is one letter: R and the payload, N (no symbol), M (out of
// memory).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "integrations/id_scan/picture_decode.h"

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
// grows without end, once its input is read.
void trial(const char* what) {
  const std::string t = what ? what : "";
  if (t == "crash") std::raise(SIGSEGV);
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
  std::string data;
  if (!read_input(data)) {
    write_all("N");
    return 0;
  }
  corvance::picture_decode::Symbol symbol;
  try {
#ifdef CORVANCE_DECODE_TRIALS
    trial(argc > 1 ? argv[1] : nullptr);
#endif
    symbol = corvance::picture_decode::read_symbol(data);
  } catch (const std::bad_alloc&) {
    symbol.out_of_memory = true;
  }
  if (symbol.payload)
    write_all("R" + *symbol.payload);
  else
    write_all(symbol.out_of_memory ? "M" : "N");
  return 0;
}
