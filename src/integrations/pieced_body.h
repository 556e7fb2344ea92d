#pragma once
// A request body of text and stored bytes, written as it is sent: the text
// held as it is (the small parts of a message: a prompt, an envelope, a
// customer's fields), each stored source (a photo, a scan) sent as its
// base64, read and encoded a piece at a time when its turn comes. What it
// holds while it is sent is its text, one piece of one source and that
// piece's base64, whatever the sources come to.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/http_client.h"

namespace corvance::http {

// How long `n` bytes are as base64 text (with its padding).
constexpr std::uint64_t base64_length(std::uint64_t n) { return (n + 2) / 3 * 4; }

class PiecedBody {
 public:
  // Appended as it stands.
  void text(std::string_view s);
  // Appended as the base64 of what `source` reads (no line breaks); a
  // source that reads other than its `bytes` fails the body.
  void base64(PieceSource source);
  void append(PiecedBody other);

  // The body's length as sent.
  std::uint64_t bytes() const { return bytes_; }
  bool only_text() const;
  // The body as one text, every source read whole: for what is small (a
  // body of text alone, a test). None when a source fails.
  std::optional<std::string> whole() const;
  // A source reading the body, as often as it is opened, from the parts as
  // they are when it is taken.
  PieceSource source() const;

 private:
  struct Part {
    std::string text;
    PieceSource data;  // used when `data.open` is set
  };
  std::vector<Part> parts_;
  std::uint64_t bytes_ = 0;
};

// `view` read in pieces of `piece` bytes, each copied: bytes the caller
// keeps alive (an upload in the request's body) for as long as the source
// is read.
PieceSource view_source(std::string_view view, std::size_t piece);

}  // namespace corvance::http
