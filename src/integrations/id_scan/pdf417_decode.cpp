#include "integrations/id_scan/pdf417_decode.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "integrations/id_scan/decode_answer.h"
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

// Decodes under way and the memory reserved for them. As many may wait as
// decode: a scan past them is told no at once, not kept waiting with its
// picture in memory. One person has one turn and one wait of them.
Turns& turns() {
  static Turns t({.at_once = kDecodeSlots,
                  .max_waiting = kDecodeSlots,
                  .budget = picture_header::kDecodeMemory,
                  .share_held = kDecodeShare,
                  .share_waiting = kDecodeShare});
  return t;
}

// The call the helper's filter refused, as the helper wrote it when it was
// ended, named when it is one a decoder taken over would try.
std::string refused_call(const std::string& output) {
  using decode_answer::kRefusedCall;
  if (output.size() < 2 || output.size() > 8 || output[0] != kRefusedCall ||
      output.find_first_not_of("0123456789", 1) != std::string::npos)
    return "a call it did not name";
  const long number = std::stol(output.substr(1));
  static const std::pair<long, const char*> kNames[] = {
      {SYS_open, "open"},         {SYS_openat, "openat"},       {SYS_socket, "socket"},
      {SYS_connect, "connect"},   {SYS_execve, "execve"},       {SYS_execveat, "execveat"},
      {SYS_ptrace, "ptrace"},     {SYS_kill, "kill"},           {SYS_tgkill, "tgkill"},
      {SYS_clone, "clone"},       {SYS_clone3, "clone3"},       {SYS_fork, "fork"},
      {SYS_vfork, "vfork"},       {SYS_mprotect, "mprotect"},   {SYS_mmap, "mmap"},
      {SYS_rt_sigprocmask, "rt_sigprocmask"}, {SYS_rt_sigaction, "rt_sigaction"},
      {SYS_read, "read"},         {SYS_write, "write"},         {SYS_madvise, "madvise"},
      {SYS_futex, "futex"},       {SYS_getpid, "getpid"},       {SYS_stat, "stat"},
      {SYS_newfstatat, "newfstatat"}, {SYS_readlink, "readlink"}, {SYS_getrandom, "getrandom"},
  };
  for (const auto& [n, name] : kNames)
    if (n == number) return std::string(name) + " (" + std::to_string(number) + ")";
  return "system call " + std::to_string(number);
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
                         .max_output = 64 * 1024,
                         .await_seal = true});
  // The helper answers with one letter: R and the payload (read), N (no
  // symbol) or M (out of memory). Killed at its deadline, or by its CPU
  // limit, the picture took too long; any other end (a crash, its filter)
  // read nothing. Without its seal it was given nothing: no byte of the
  // picture can have written what it says then.
  using decode_answer::kOutOfMemory, decode_answer::kRead;
  switch (r.end) {
    case decode_child::End::deadline:
      out.too_slow = true;
      break;
    case decode_child::End::signalled:
      out.too_slow = r.code == SIGXCPU;
      if (r.code == SIGSYS)
        log_line("id_scan", "the decode helper was ended by its filter at " + refused_call(r.output));
      break;
    case decode_child::End::exited:
      if (r.code != 0 || r.output.empty()) break;
      if (r.output[0] == kRead && r.output.size() > 1) out.payload = r.output.substr(1);
      out.too_large = r.output == std::string(1, kOutOfMemory);
      break;
    case decode_child::End::unsealed: {
      out.unavailable = true;
      std::string why = r.output.starts_with(decode_answer::kNotSealed) ? r.output.substr(1, 200)
                        : r.output.empty() ? "it ended without a word"
                                           : "it did not answer as the decode helper does";
      for (char& c : why)
        if (c < 0x20 || c > 0x7e) c = '?';  // one line
      log_line("id_scan", "the decode helper could not shut itself in (" + why + "); the picture was not read");
      break;
    }
    case decode_child::End::not_started:
      break;
  }
  return out;
}

std::optional<std::string> decode_pdf417(std::string_view data) {
  return read_pdf417(data).payload;
}

std::optional<DecodeSlot> take_decode_slot(std::chrono::milliseconds wait, std::size_t bytes,
                                           const std::string& holder) {
  return turns().take(wait, bytes, holder);
}

}  // namespace corvance::pdf417_decode
