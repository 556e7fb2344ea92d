#include "decode/filter.h"

#include <linux/futex.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "integrations/id_scan/decode_answer.h"

namespace corvance::decode_filter {

namespace {

// The si_code of a SIGSYS sent by a seccomp filter (SYS_SECCOMP of the
// kernel's headers, which glibc's don't carry).
constexpr int kBySeccomp = 1;

// Runs on a refused call (SIGSYS from the filter). It writes the call's
// number for the server's log, then makes a refused call itself: with
// SIGSYS blocked while this runs, the kernel then ends the process with
// SIGSYS, whatever the handler would do.
void on_refused_call(int, siginfo_t* info, void*) {
  if (info->si_code == kBySeccomp) {
    char record[16];
    int n = 0;
    record[n++] = decode_answer::kRefusedCall;
    unsigned number = static_cast<unsigned>(info->si_syscall);
    char digits[10];
    int d = 0;
    do {
      digits[d++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0 && d < 10);
    while (d > 0) record[n++] = digits[--d];
    [[maybe_unused]] const ssize_t w = ::write(1, record, static_cast<std::size_t>(n));
  }
  ::syscall(SYS_getpid);
  ::_exit(125);  // not reached
}

// The failing call and its error, as the reason the filter is not set.
std::string failed(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err < 0 ? -err : err);
}

// A context freed whichever way the set-up ends.
struct Context {
  scmp_filter_ctx ctx;
  ~Context() {
    if (ctx) seccomp_release(ctx);
  }
};

}  // namespace

std::optional<std::string> install() {
  struct sigaction action {};
  action.sa_sigaction = on_refused_call;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return failed("sigaction", errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("prctl(PR_SET_NO_NEW_PRIVS)", errno);

  // Anything not allowed below traps; a call of another architecture's
  // numbering (int 0x80, x32) ends the process outright.
  Context c{seccomp_init(SCMP_ACT_TRAP)};
  if (!c.ctx) return failed("seccomp_init", ENOMEM);
  int rc = seccomp_attr_set(c.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  const auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> args) {
    if (rc == 0)
      rc = seccomp_rule_add_array(c.ctx, SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()),
                                  args.size() ? args.begin() : nullptr);
  };
  // The picture in, the answer out: those two descriptors only.
  allow(SCMP_SYS(read), {SCMP_A0(SCMP_CMP_EQ, 0)});
  allow(SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, 1)});
  // The allocator and the decoders' own large blocks: the heap's end, and
  // anonymous mappings that are never executable, so that no decoder fault
  // can turn the picture's bytes into code.
  allow(SCMP_SYS(brk), {});
  allow(SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
                         SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)});
  allow(SCMP_SYS(munmap), {});
  allow(SCMP_SYS(mremap), {});
  // malloc_trim handing freed pages back; the other advice (MADV_HWPOISON
  // among them) is not the allocator's.
  allow(SCMP_SYS(madvise), {SCMP_A2(SCMP_CMP_EQ, MADV_DONTNEED)});
  // std::call_once (the barcode reader's lazy bit matrix) wakes its
  // waiters when done; with one thread there are none, and no other futex
  // operation is needed.
  allow(SCMP_SYS(futex), {SCMP_A1(SCMP_CMP_EQ, FUTEX_WAKE_PRIVATE)});
#ifdef CORVANCE_SANITIZE
  // The sanitized build only: AddressSanitizer's allocator seeds itself
  // from the kernel as it grows, and keeps huge pages and core dumps off
  // the shadow of each large block it maps.
  allow(SCMP_SYS(getrandom), {});
  allow(SCMP_SYS(madvise), {SCMP_A2(SCMP_CMP_EQ, MADV_NOHUGEPAGE)});
  allow(SCMP_SYS(madvise), {SCMP_A2(SCMP_CMP_EQ, MADV_DONTDUMP)});
  // A decoder's error jumps back out of the library (longjmp), and the
  // sanitizer asks, without changing it, which stack it is on.
  allow(SCMP_SYS(sigaltstack), {SCMP_A0(SCMP_CMP_EQ, 0)});
#endif
  allow(SCMP_SYS(exit_group), {});
  allow(SCMP_SYS(exit), {});
  if (rc != 0) return failed("seccomp_rule_add", rc);
  if ((rc = seccomp_load(c.ctx)) != 0) return failed("seccomp_load", rc);
  return std::nullopt;
}

}  // namespace corvance::decode_filter
