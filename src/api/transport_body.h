#pragma once
// For the transport's own sources: a request body as it arrives, and its
// place in the bodies budget (api/request_budget_pools.h) from its head
// until its handler is done. The connection (transport_connection.cpp)
// keeps the order of the steps, asking here at each whether there is room:
// for the read buffer, for the bytes read before the parser writes them
// into the body, and, once the body is whole, for what its handling holds.
//
// A body is held in memory: grown by doubling (less than twice what has
// come; while it is copied into its next block the old block too), or, when
// its head declares kMappedBody or more, set aside whole at its first byte
// as a block the system maps, whose pages take memory only as bytes are
// written into them. On a route that reads its body as a form, where it
// lies (Admission::body_on_disk), a body past kSpillBytes is written
// instead into a nameless file of the spool folder as it arrives (from its
// first byte when its head declares it so large, or from the moment a
// chunked one grows past it), its disk counted before each piece on the
// spool's bounds (api/spool.h): in memory it holds only the read buffer,
// and its handler reads it from the file (Request::body_file).
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/app.h"
#include "api/http.h"
#include "api/request_budget_pools.h"
#include "api/spool.h"

namespace corvance::api::transport_internal {

// The most a read of a request body takes at once, and the read buffer an
// idle connection keeps.
inline constexpr std::size_t kBodyPiece = 64 * 1024;
inline constexpr std::size_t kHeadBuffer = 8 * 1024;
// A declared body this large is set aside whole at its first byte: a block
// the allocator maps from the system (its threshold is fixed there at start,
// core/allocator.h), so it holds what has arrived without being copied as
// it grows.
inline constexpr std::uint64_t kMappedBody = 1u << 20;
// A body past this that may lie on disk is written to disk as it arrives.
inline constexpr std::uint64_t kSpillBytes = 1u << 20;

class BodyArrival;

// The parser's body: each piece it parses goes to the arrival, which has
// taken the place for it first (BodyArrival::room_for).
struct ArrivingBody {
  struct value_type {
    BodyArrival* into = nullptr;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec);
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class BodyArrival {
 public:
  // What asking for room came to.
  enum class Outcome {
    go,           // held: go on
    room_full,    // others hold the room: wait for it with reading paused
    share_taken,  // the sender's own requests hold its part: 503 at once
    past_cap,     // past the route's cap: 413
    past_share,   // could never be held, however long it waited: 413
    no_memory,    // the system gave no block for it: 503
    // On disk:
    disk_share_taken,  // the sender's other files hold its part: 503
    disk_full,         // everyone's files hold the process's bound: 503
    past_disk,         // past what one body may take on disk: 413
    disk_failed,       // its file could not be made or written: 503 (507 for a full disk)
  };

  explicit BodyArrival(request_budget::BodyBudget& budget) : place_(budget) {}
  BodyArrival(const BodyArrival&) = delete;
  BodyArrival& operator=(const BodyArrival&) = delete;

  // A new request's head is being read: the server's cap, nothing arrived.
  void clear(std::uint64_t server_cap);
  // The head let in by the gate, with the length it declares if any: its
  // place begins (the room chosen from what it may come to hold), and what
  // could never fit is told at once (past_cap, past_share, past_disk).
  Outcome begin(Admission& a, bool known, std::optional<std::uint64_t> declared);
  std::uint64_t limit() const { return limit_; }
  // The read buffer a body needs: a piece, or the rest of a smaller body.
  std::size_t piece() const;

  // Room for a read buffer grown from `capacity` to `wanted`, beside what
  // the body holds; then settle(the buffer's new capacity).
  Outcome room_for_buffer(std::size_t capacity, std::size_t wanted);
  void settle(std::size_t buffer_capacity);
  // Room for `buffered` more bytes, before the parser writes them.
  Outcome room_for(std::uint64_t buffered, std::size_t buffer_capacity);
  // The parser's bytes, room for them taken first.
  std::size_t take(const char* bytes, std::size_t n, boost::beast::error_code& ec);
  // The body is whole: room for what its handling holds beside it
  // (`extra`: its trailer's fields). room_full when it must wait.
  Outcome room_to_handle(std::uint64_t extra);
  std::uint64_t size() const;
  // The most the body may take on disk; whether its file failed for a full
  // disk.
  std::uint64_t disk_most() const;
  bool disk_was_full() const { return disk_full_; }
  // Whether the parser's bytes could not be written to the body's file.
  bool write_failed() const { return write_failed_; }

  // The body into the request (false when its file can't be read), and
  // the handler's way to reserve more.
  bool hand_over(Request& req);
  bool reserve(std::uint64_t n) { return place_.reserve(n); }
  // The most this request may hold (for a refusal's sentence).
  std::uint64_t most() const { return place_.most(); }
  // What has arrived goes now, and what the request held.
  void drop();
  // What has arrived goes now (its file closed, its disk given back); the
  // place stays until release().
  void let_go();
  void release() { place_.release(); }

 private:
  // What the request holds while its body arrives: the body as far as it
  // has grown, and the buffer it is read into.
  std::uint64_t holds(std::size_t buffer_capacity) const;
  // The most a body of `n` declared bytes holds while it arrives.
  std::uint64_t arrival_peak(std::uint64_t n) const;
  Outcome no_room() const { return place_.refused_for_share() ? Outcome::share_taken : Outcome::room_full; }
  // What the handling of a body of `n` bytes holds beside it.
  std::uint64_t handling(std::uint64_t n) const;
  // Whether a body of `n` bytes (declared, or arrived) is written to disk.
  bool spills(std::uint64_t n) const { return may_spill_ && n > kSpillBytes; }
  // Room on disk for `need` bytes in all, the file made first; the
  // in-memory body, if any, moved into it.
  Outcome disk_room(std::uint64_t need);

  request_budget::Place place_;
  std::uint64_t limit_ = 0;
  // What the request holds while handled, for its body's size.
  BodyCost cost_{};
  // The length its head declared, if any.
  bool declared_ = false;
  std::uint64_t declared_length_ = 0;
  // The body, and whether it was set aside whole, as a mapped block.
  std::string memory_;
  bool mapped_ = false;
  // Whether it may lie on disk, for whom (the spool's person) and whether
  // alone (the room of its own); its file once it goes there.
  bool may_spill_ = false;
  bool alone_ = false;
  std::string holder_;
  std::unique_ptr<spool::BodyFile> file_;
  bool disk_full_ = false, write_failed_ = false;
};

template <class ConstBufferSequence>
std::size_t ArrivingBody::reader::put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
  ec = {};
  std::size_t n = 0;
  for (const auto b : boost::beast::buffers_range_ref(buffers)) {
    n += body_.into->take(static_cast<const char*>(b.data()), b.size(), ec);
    if (ec) break;
  }
  return n;
}

}  // namespace corvance::api::transport_internal
