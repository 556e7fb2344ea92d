/*
 * Gathers text and byte sources into an ordered list of parts, adding up the encoded length as
 * they arrive, and reads them back one piece at a time. Reading works on a snapshot of the parts,
 * with its own position and base64 carry for each opening. A reader returns false on failure and
 * true with an empty piece at the end, so no empty piece may be handed out earlier.
 */
#include "integrations/pieced_body.h"

#include <algorithm>
#include <utility>

#include "core/encoding.h"

namespace corvance::http {

namespace {

// Base64 of bytes that come in pieces of any size: whole groups of three
// as they come, the one or two bytes left over carried to the next piece.
class Base64Pieces {
 public:
  void add(std::string_view bytes, std::string& out) {
    // Tops up the carry first, since padding may only come at the very end. Pieces of 4 and 5
    // bytes encode 3 and carry 1, then complete that group with 2 and encode the last 3: 12
    // characters, no padding.
    while (held_ > 0 && held_ < 3 && !bytes.empty()) {
      carry_[held_++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (held_ == 3) {
      security::base64_encode_onto(out, std::string_view(carry_, 3));
      held_ = 0;
    }
    const std::size_t whole = bytes.size() - bytes.size() % 3;
    security::base64_encode_onto(out, bytes.substr(0, whole));
    for (std::size_t i = whole; i < bytes.size(); ++i) carry_[held_++] = bytes[i];
  }
  void finish(std::string& out) {
    if (held_ > 0) security::base64_encode_onto(out, std::string_view(carry_, held_));
    held_ = 0;
  }

 private:
  char carry_[3] = {};
  std::size_t held_ = 0;
};

}  // namespace

void PiecedBody::text(std::string_view s) {
  // An empty part would later be read as the end of the body.
  if (s.empty()) return;
  if (parts_.empty() || parts_.back().data.open) parts_.emplace_back();
  parts_.back().text += s;
  bytes_ += s.size();
}

void PiecedBody::base64(PieceSource source) {
  // Counted from the declared size, before the move: 4 bytes add 8 characters.
  bytes_ += base64_length(source.bytes);
  parts_.push_back(Part{.text = {}, .data = std::move(source)});
}

void PiecedBody::append(PiecedBody other) {
  for (Part& p : other.parts_) {
    if (p.data.open) base64(std::move(p.data));
    else text(p.text);
  }
}

bool PiecedBody::only_text() const {
  return std::none_of(parts_.begin(), parts_.end(), [](const Part& p) { return bool(p.data.open); });
}

std::optional<std::string> PiecedBody::whole() const {
  const NextPiece next = source().open();
  std::string out, piece;
  out.reserve(bytes_);
  for (;;) {
    if (!next(piece)) return std::nullopt;
    if (piece.empty()) return out;
    out += piece;
  }
}

PieceSource PiecedBody::source() const {
  // The readers share this copy, so later changes to the body, or its destruction, don't reach
  // them.
  auto parts = std::make_shared<const std::vector<Part>>(parts_);
  return {.bytes = bytes_, .open = [parts]() -> NextPiece {
            // Where the reading is: the part, and within a source its reader
            // and what of it has come.
            struct At {
              std::size_t part = 0;
              NextPiece reader;
              std::uint64_t read = 0;
              Base64Pieces encoding;
              std::string raw;
            };
            auto at = std::make_shared<At>();
            return [parts, at](std::string& out) {
              out.clear();
              while (at->part < parts->size()) {
                const Part& p = (*parts)[at->part];
                if (!p.data.open) {
                  out = p.text;
                  ++at->part;
                  return true;
                }
                if (!at->reader) {
                  at->reader = p.data.open();
                  at->read = 0;
                  if (!at->reader) return false;
                }
                if (!at->reader(at->raw)) return false;
                if (at->raw.empty()) {
                  // A source that ends short would make the body differ from the length already
                  // given in `bytes`.
                  if (at->read != p.data.bytes) return false;
                  at->encoding.finish(out);
                  at->reader = nullptr;
                  // Frees the buffer's memory, which clear() would keep.
                  std::string().swap(at->raw);
                  ++at->part;
                  if (!out.empty()) return true;
                  continue;
                }
                at->read += at->raw.size();
                if (at->read > p.data.bytes) return false;
                at->encoding.add(at->raw, out);
                // One or two raw bytes may sit wholly in the carry and yield no text, so reading
                // goes on.
                if (!out.empty()) return true;
              }
              return true;  // nothing more: the end
            };
          }};
}

PieceSource view_source(std::string_view view, std::size_t piece) {
  return {.bytes = view.size(), .open = [view, piece]() -> NextPiece {
            auto at = std::make_shared<std::size_t>(0);
            return [view, piece, at](std::string& out) {
              // Past the end this gives an empty piece, which signals the end.
              out.assign(view.substr(std::min(*at, view.size()), piece));
              *at += out.size();
              return true;
            };
          }};
}

}  // namespace corvance::http
