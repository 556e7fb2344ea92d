#pragma once
// PDF417 barcodes read from camera photos of the back of an ID card, on this
// server, with no outside service. A failed read is an ordinary outcome
// (the clerk scans again), never an error.
//
// Every picture is decoded in a process of its own, the decode helper
// (corvance-decode, beside the server's executable), under limits the
// kernel enforces: a decoder's work, memory or fault ends that process,
// never the server with its keys and customers. The helper shuts itself in
// before it is given the picture: it can then read the picture, write its
// answer, manage its memory and end, and any other call ends it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/turns.h"
#include "integrations/id_scan/picture_header.h"

namespace corvance::pdf417_decode {

// Whether this server can decode barcode images: the decode helper is
// installed beside it. Decided once.
bool is_available();

// The longest a picture's decoding may take: the helper is killed then.
inline constexpr std::chrono::seconds kDecodeTime{4};
// The helper's address space: its own mappings and the file (some 30 MiB),
// the largest decode (kDecodeMemory) and the barcode reader's copy of the
// picture with its own work (under 100 MiB at its 2400-pixel side).
#ifndef CORVANCE_SANITIZE
inline constexpr std::size_t kDecoderAddressSpace = std::size_t{384} << 20;
#else
// AddressSanitizer maps terabytes of shadow memory at its start: its build
// runs the helper without a bound on its address space (the decoders' own
// limits still hold).
inline constexpr std::size_t kDecoderAddressSpace = ~std::size_t{0};
#endif

struct Reading {
  std::optional<std::string> payload;  // the barcode's content
  bool too_slow = false;   // the decode was stopped at kDecodeTime
  bool too_large = false;  // the decode ran out of its memory
  // The helper could not shut itself in (its filter refused by the
  // kernel), so the picture was never given to it.
  bool unavailable = false;
};
// The payload of the first PDF417 symbol in the picture whose content is
// not empty: its raw bytes read one character per byte (ISO-8859-1, as
// UTF-8), or else its text; or why there is none. Never throws.
Reading read_pdf417(std::string_view data);
std::optional<std::string> decode_pdf417(std::string_view data);

// A turn at decoding. A large photo takes a hundred megabytes or more
// while it is decoded, so only a few are decoded at once, and together
// within a memory bound: each turn reserves what its picture's decode may
// allocate (picture_header::decode_memory).
// One person (`holder`) holds at most kDecodeShare of the turns and has at
// most kDecodeShare waiting, so one device re-sending its photos never
// keeps another clerk's scan out.
inline constexpr int kDecodeSlots = 2;
inline constexpr int kDecodeShare = 1;
using DecodeSlot = Turns::Turn;
// Waits up to `wait` for a turn with `bytes` of decode memory free; none
// when it stayed taken, or at once when kDecodeSlots wait already or the
// holder's share is taken.
std::optional<DecodeSlot> take_decode_slot(std::chrono::milliseconds wait, std::size_t bytes,
                                           const std::string& holder);

// For tests: pretend the decoding components are missing (or present);
// change the time a decode may take; run another program as the helper
// (empty: the installed one).
void set_available(bool available);
void set_decode_time(std::chrono::milliseconds limit);
void set_decoder(std::vector<std::string> argv);

}  // namespace corvance::pdf417_decode
