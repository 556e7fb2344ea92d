#pragma once
// What the decode helper (corvance-decode) writes on its standard output,
// read back by pdf417_decode: one letter, and what follows it.
namespace corvance::decode_answer {

// Before it reads its picture: the seal (decode_child::kSealed) once its
// filter holds, or this letter and the reason it could not be set.
inline constexpr char kNotSealed = 'U';

// Its answer, once the picture is read.
inline constexpr char kRead = 'R';         // and the payload
inline constexpr char kNoSymbol = 'N';     // no symbol in the picture, or none readable
inline constexpr char kOutOfMemory = 'M';  // the decode ran out of its memory

// Written as its filter ends it: this letter and the refused call's number
// (decimal). Trusted only for the log: code running in the helper could
// write it too.
inline constexpr char kRefusedCall = 'X';

}  // namespace corvance::decode_answer
