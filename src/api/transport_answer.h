#pragma once
// For the transport's own sources: an answer's writing onto its
// connection's stream. An answer goes out whole; from an open file a piece
// at a time (its length known), each read only once the one before has
// gone out; or as written (Response::stream): chunked, each piece written
// only once the one before has gone out, the writer run as a handler is,
// so that a slow piece holds up only its own answer. A heavy answer's
// reader (one that holds a turn, Response::hold) is asked about once a
// second what it has taken, and cut once it falls below its floor
// (api/write_pace.h).
//
// The connection (transport_connection.cpp) starts each answer and is told
// when it has gone out or must be cut; its deadline times every write.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/transport_connection.h"
#include "api/write_pace.h"

namespace corvance::api::transport_internal {

// What an answer's writing asks of its connection.
class AnswerHost {
 public:
  // The connection's deadline for the next step, and its end.
  virtual void arm(std::chrono::milliseconds after) = 0;
  virtual void disarm() = 0;
  // The answer has gone out whole: the next request, or the close (after
  // reading and dropping what the client still sends, when `drain`).
  virtual void sent(bool keep_alive, bool drain) = 0;
  // The answer ends before its end: a reset, never an orderly close.
  virtual void cut() = 0;
  // Holds the connection while a step of the answer is under way.
  virtual std::shared_ptr<void> keep() = 0;
  // The socket's peer, as the log names it.
  virtual const std::string& peer() const = 0;

 protected:
  ~AnswerHost() = default;
};

template <class Stream>
class AnswerWriter {
 public:
  AnswerWriter(AnswerHost& host, Stream& stream, const Shared& shared, Loop& loop);
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  // Writes `res` (a HEAD answer without its body); an answer whose head
  // can't be written goes out as the transport's own 500.
  void write(Response res, unsigned version, bool keep_alive, bool head, bool drain);
  // What the answer holds (its file, its writer, its turn) goes now, and
  // its reader's pace is no longer asked.
  void reset();

 private:
  boost::asio::ip::tcp::socket& socket();
  Response own_error() const;
  void write_file(Response res, unsigned version, bool keep_alive, bool head);
  void send_piece(bool keep_alive);
  void write_stream(Response res, unsigned version, bool keep_alive, bool head);
  void send_written(bool keep_alive, bool chunked);
  void piece_written(bool keep_alive, bool chunked, bool more, bool failed);
  void body_sent(bool keep_alive);
  // The heavy answer's reader's pace, from its body's first byte.
  void start_pace();
  void tick_pace();
  void end_pace();

  AnswerHost& host_;
  Stream& stream_;
  const Shared& shared_;
  Loop& loop_;
  // A heavy answer's reader asked what it has taken.
  boost::asio::steady_timer pace_timer_;
  // What the answer being sent keeps until it has gone out.
  std::shared_ptr<void> hold_;
  // How fast the client takes it: a heavy answer's reader is cut when it
  // reads too slowly. What its socket had acknowledged when the body began,
  // whether a body is going out, and whether the server is writing its
  // next piece.
  WritePace pace_;
  std::uint64_t taken_from_ = 0;
  bool sending_body_ = false;
  bool producing_ = false;
  std::uint64_t pace_gen_ = 0;
  // The file answer being sent, how far, and the piece in flight.
  std::shared_ptr<const FileBody> file_;
  std::uint64_t file_at_ = 0;
  std::vector<char> piece_;
  // The written answer being sent, its piece in flight and that piece's
  // chunk-size line.
  StreamBody writer_;
  std::string written_;
  std::array<char, 24> chunk_size_{};
};

extern template class AnswerWriter<boost::asio::ip::tcp::socket>;
extern template class AnswerWriter<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace corvance::api::transport_internal
