#pragma once
// How the server's allocator hands memory back to the system.
namespace corvance::allocator {

// Set once at start, before any thread: blocks of a megabyte or more (a
// request body, a picture, libpq's buffer for a statement that carries one)
// are mapped from the system and unmapped when freed, whichever thread
// frees them. glibc would otherwise raise that threshold to the largest
// block freed so far, and every later body of that size would be carved
// from a thread's arena, which keeps what it held.
void give_back_large_blocks();

// Hands back to the system the free pages of every thread's arena (the
// small blocks of a request that built many: rows, documents, JSON values,
// a download's pieces), which glibc keeps otherwise. Costs a walk of the
// arenas: called once a request that held much is done, on the thread that
// ran it, never on an event loop. Done once more by a thread of its own
// half a second after the last call, for what was freed after it (the
// request's body and its answer, let go once they are sent).
void give_back_freed();

}  // namespace corvance::allocator
