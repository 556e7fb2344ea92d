#include "integrations/id_scan/pdf417_decode.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

#include "integrations/id_scan/decode_child.h"

namespace corvance::pdf417_decode {

namespace {

// The helper sits beside the running executable: the server's, or a test
// program's in the same build folder.
std::string installed_decoder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path() / "corvance-decode").string();
}

const std::string& decoder_path() {
  static const std::string path = installed_decoder();
  return path;
}

std::atomic<bool> g_available{true};
std::atomic<long long> g_decode_ms{std::chrono::milliseconds(kDecodeTime).count()};
std::mutex g_decoder_mutex;
std::vector<std::string> g_decoder;  // set by tests; empty: the installed one

std::vector<std::string> decoder_argv() {
  std::lock_guard lock(g_decoder_mutex);
  if (!g_decoder.empty()) return g_decoder;
  return {decoder_path()};
}

// Decodes under way and the memory reserved for them; any number may wait.
Turns& turns() {
  static Turns t({.at_once = kDecodeSlots,
                  .max_waiting = std::numeric_limits<int>::max(),
                  .budget = picture_header::kDecodeMemory});
  return t;
}

}  // namespace

bool is_available() {
  static const bool installed =
      !decoder_path().empty() && ::access(decoder_path().c_str(), X_OK) == 0;
  return g_available.load() && installed;
}

void set_available(bool available) { g_available.store(available); }
void set_decode_time(std::chrono::milliseconds limit) { g_decode_ms.store(limit.count()); }
void set_decoder(std::vector<std::string> argv) {
  std::lock_guard lock(g_decoder_mutex);
  g_decoder = std::move(argv);
}

Reading read_pdf417(std::string_view data) {
  Reading out;
  if (!is_available() || data.empty()) return out;
  const decode_child::Result r =
      decode_child::run(decoder_argv(), data,
                        {.address_space = kDecoderAddressSpace,
                         .deadline = std::chrono::milliseconds(g_decode_ms.load()),
                         .max_output = 64 * 1024});
  // The helper answers with one letter: R and the payload (read), N (no
  // symbol) or M (out of memory). Killed at its deadline, or by its CPU
  // limit, the picture took too long; any other end (a crash) read nothing.
  switch (r.end) {
    case decode_child::End::deadline:
      out.too_slow = true;
      break;
    case decode_child::End::signalled:
      out.too_slow = r.code == SIGXCPU;
      break;
    case decode_child::End::exited:
      if (r.code != 0 || r.output.empty()) break;
      if (r.output[0] == 'R' && r.output.size() > 1) out.payload = r.output.substr(1);
      out.too_large = r.output == "M";
      break;
    case decode_child::End::not_started:
      break;
  }
  return out;
}

std::optional<std::string> decode_pdf417(std::string_view data) {
  return read_pdf417(data).payload;
}

std::optional<DecodeSlot> take_decode_slot(std::chrono::milliseconds wait, std::size_t bytes) {
  return turns().take(wait, bytes);
}

}  // namespace corvance::pdf417_decode
