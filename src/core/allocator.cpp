#include "core/allocator.h"

#include <malloc.h>

namespace corvance::allocator {

namespace {
// A fixed threshold also stops glibc moving it (and the trim threshold) on.
constexpr int kLargeBlock = 1 << 20;
}  // namespace

void give_back_large_blocks() { mallopt(M_MMAP_THRESHOLD, kLargeBlock); }

void give_back_freed() { malloc_trim(0); }

}  // namespace corvance::allocator
