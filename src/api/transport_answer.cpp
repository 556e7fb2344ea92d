// An answer's writing: whole, from an open file a piece at a time, or as
// it is written, with a heavy answer's reader held to its pace.
#include "api/transport_answer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "api/hardening.h"
#include "api/heavy_answers.h"
#include "core/log.h"

namespace corvance::api::transport_internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using beast::error_code;

// A file answer goes out this much at a time.
constexpr std::size_t kFilePiece = 64 * 1024;
// How often a heavy answer's reader is asked what it has taken.
constexpr auto kPaceTick = std::chrono::seconds(1);

template <class Message>
void copy_head(const Response& res, unsigned version, Message& out) {
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [name, value] : res.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection"))
      continue;
    out.insert(name, value);
  }
}

// The head of an answer whose body goes out on its own; none when a
// header can't be written (say a value past the field size the writer
// takes).
std::shared_ptr<http::response<http::empty_body>> bare_head(const Response& res, unsigned version) {
  auto out = std::make_shared<http::response<http::empty_body>>();
  try {
    copy_head(res, version, *out);
  } catch (const std::exception& e) {
    log_line("http", std::string("answer could not be written: ") + e.what());
    return nullptr;
  }
  return out;
}

std::shared_ptr<http::response<http::string_body>> to_message(Response res, unsigned version, bool keep_alive,
                                                               bool head) {
  auto out = std::make_shared<http::response<http::string_body>>();
  copy_head(res, version, *out);
  std::size_t length = res.body.size();
  if (!head) out->body() = std::move(res.body);
  out->keep_alive(keep_alive);
  // A HEAD answer tells the length of the GET answer and carries no body.
  bool bodiless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!bodiless) out->content_length(length);
  return out;
}

}  // namespace

template <class Stream>
AnswerWriter<Stream>::AnswerWriter(AnswerHost& host, Stream& stream, const Shared& shared, Loop& loop)
    : host_(host), stream_(stream), shared_(shared), loop_(loop), pace_timer_(stream.get_executor()) {}

template <class Stream>
boost::asio::ip::tcp::socket& AnswerWriter<Stream>::socket() {
  return beast::get_lowest_layer(stream_);
}

template <class Stream>
Response AnswerWriter<Stream>::own_error() const {
  Response res = Response::error(500, "Internal Server Error");
  add_hardening_headers(res.headers, shared_.https, shared_.hardening);
  return res;
}

template <class Stream>
void AnswerWriter<Stream>::write(Response res, unsigned version, bool keep_alive, bool head, bool drain) {
  if (res.file) return write_file(std::move(res), version, keep_alive, head);
  if (res.stream) return write_stream(std::move(res), version, keep_alive, head);
  std::shared_ptr<http::response<http::string_body>> out;
  try {
    out = to_message(std::move(res), version, keep_alive, head);
  } catch (const std::exception& e) {
    // Say a header value past the field size the writer takes.
    log_line("http", std::string("answer could not be written: ") + e.what());
    out = to_message(own_error(), version, false, head);
    keep_alive = false;
  }
  host_.arm(shared_.options.write_timeout);
  http::async_write(stream_, *out, [this, self = host_.keep(), out, keep_alive, drain](error_code ec, std::size_t) {
    host_.disarm();
    if (ec) return host_.cut();
    host_.sent(keep_alive, drain);
  });
}

// A file body: the head with the file's length, then the file a piece at
// a time, each read only once the one before has gone out, so a slow or
// vanished client holds one piece until the write time-out ends it.
template <class Stream>
void AnswerWriter<Stream>::write_file(Response res, unsigned version, bool keep_alive, bool head) {
  auto out = bare_head(res, version);
  if (!out) return write(own_error(), version, false, head, false);
  file_ = std::move(res.file);
  hold_ = std::move(res.hold);
  pace_ = hold_ ? WritePace(heavy_answers::READER_FLOOR) : WritePace();
  if (hold_) keep_unsent_small(socket().native_handle());
  sending_body_ = true;
  file_at_ = 0;
  out->content_length(file_->size());
  out->keep_alive(keep_alive);
  auto head_writer = std::make_shared<http::response_serializer<http::empty_body>>(*out);
  host_.arm(shared_.options.write_timeout);
  http::async_write_header(stream_, *head_writer,
                           [this, self = host_.keep(), out, head_writer, keep_alive, head](error_code ec, std::size_t) {
                             host_.disarm();
                             if (ec) return host_.cut();
                             if (head) return body_sent(keep_alive);
                             start_pace();
                             send_piece(keep_alive);
                           });
}

template <class Stream>
void AnswerWriter<Stream>::send_piece(bool keep_alive) {
  const std::uint64_t left = file_->size() - file_at_;
  if (left == 0) return body_sent(keep_alive);
  piece_.resize(kFilePiece);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece));
  const ssize_t got = ::pread(file_->fd(), piece_.data(), want, static_cast<off_t>(file_at_));
  if (got <= 0) {
    // The file shrank under us: the length already sent can't be kept.
    log_line("http", "a file answer ended short of its length");
    return host_.cut();
  }
  file_at_ += static_cast<std::uint64_t>(got);
  host_.arm(shared_.options.write_timeout);
  asio::async_write(stream_, asio::buffer(piece_.data(), static_cast<std::size_t>(got)),
                    [this, self = host_.keep(), keep_alive](error_code ec, std::size_t) {
                      host_.disarm();
                      if (ec) return host_.cut();
                      send_piece(keep_alive);
                    });
}

// A written body: the head with no length, then each piece as it is
// written, the next one asked for only once the one before has gone out.
// HTTP/1.1 frames the pieces as chunks, so the connection goes on after
// the last; an HTTP/1.0 client reads to the close.
template <class Stream>
void AnswerWriter<Stream>::write_stream(Response res, unsigned version, bool keep_alive, bool head) {
  auto out = bare_head(res, version);
  if (!out) return write(own_error(), version, false, head, false);
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  writer_ = std::move(res.stream);
  hold_ = std::move(res.hold);
  pace_ = hold_ ? WritePace(heavy_answers::READER_FLOOR) : WritePace();
  if (hold_) keep_unsent_small(socket().native_handle());
  sending_body_ = true;
  if (chunked) out->chunked(true);
  out->keep_alive(keep_alive);
  auto head_writer = std::make_shared<http::response_serializer<http::empty_body>>(*out);
  host_.arm(shared_.options.write_timeout);
  http::async_write_header(
      stream_, *head_writer,
      [this, self = host_.keep(), out, head_writer, keep_alive, head, chunked](error_code ec, std::size_t) {
        host_.disarm();
        if (ec) return host_.cut();
        if (head) return body_sent(keep_alive);
        start_pace();
        send_written(keep_alive, chunked);
      });
}

template <class Stream>
void AnswerWriter<Stream>::send_written(bool keep_alive, bool chunked) {
  // A piece may wait on the database: written as a handler runs, so the
  // loop goes on on another thread when it takes long. That time is the
  // server's, not the reader's.
  producing_ = true;
  pace_.pause(std::chrono::steady_clock::now());
  Workers& w = *shared_.workers;
  w.enter_handler(loop_);
  bool more = true, failed = false;
  try {
    // An empty piece would read as the end of a chunked body.
    do {
      written_.clear();
      more = writer_(written_);
    } while (more && written_.empty());
  } catch (const std::exception& e) {
    log_line("http", std::string("a written answer was cut short: ") + e.what());
    failed = true;
  } catch (...) {
    log_line("http", "a written answer was cut short");
    failed = true;
  }
  if (w.leave_handler(loop_)) return piece_written(keep_alive, chunked, more, failed);
  asio::post(loop_.ioc, [this, self = host_.keep(), keep_alive, chunked, more, failed] {
    piece_written(keep_alive, chunked, more, failed);
  });
}

template <class Stream>
void AnswerWriter<Stream>::piece_written(bool keep_alive, bool chunked, bool more, bool failed) {
  producing_ = false;
  pace_.resume(std::chrono::steady_clock::now());
  if (failed) {
    writer_ = nullptr;
    return host_.cut();
  }
  static constexpr std::string_view kEnd = "\r\n", kEndLast = "\r\n0\r\n\r\n", kLast = "0\r\n\r\n";
  // Copied into the write; the pieces left empty send nothing.
  std::array<asio::const_buffer, 3> bytes{};
  std::size_t n = 0;
  if (!chunked) {
    if (written_.empty()) return body_sent(false);
    bytes[n++] = asio::buffer(written_);
  } else if (written_.empty()) {
    bytes[n++] = asio::buffer(kLast.data(), kLast.size());
  } else {
    const int len = std::snprintf(chunk_size_.data(), chunk_size_.size(), "%zx\r\n", written_.size());
    bytes[n++] = asio::buffer(chunk_size_.data(), static_cast<std::size_t>(len));
    bytes[n++] = asio::buffer(written_);
    const std::string_view tail = more ? kEnd : kEndLast;
    bytes[n++] = asio::buffer(tail.data(), tail.size());
  }
  const bool last = !more || written_.empty();
  host_.arm(shared_.options.write_timeout);
  asio::async_write(stream_, bytes, [this, self = host_.keep(), keep_alive, chunked, last](error_code ec, std::size_t) {
    host_.disarm();
    if (ec) return host_.cut();
    if (last) return body_sent(keep_alive);
    send_written(keep_alive, chunked);
  });
}

// A heavy answer's reader is asked what it has taken about once a second
// while its body goes out, and cut once it is below the floor. Never while
// the server writes a piece: that time is its own.
template <class Stream>
void AnswerWriter<Stream>::start_pace() {
  if (!pace_.judged()) return;
  const auto taken = bytes_taken(socket().native_handle());
  if (!taken) {
    pace_ = WritePace();
    return;
  }
  taken_from_ = *taken;
  pace_.start(std::chrono::steady_clock::now());
  tick_pace();
}

template <class Stream>
void AnswerWriter<Stream>::tick_pace() {
  pace_timer_.expires_after(kPaceTick);
  pace_timer_.async_wait([this, self = host_.keep(), gen = pace_gen_](error_code ec) {
    // A wait that ended as its answer did is over, whatever came next.
    if (ec || gen != pace_gen_ || !sending_body_ || !pace_.judged()) return;
    if (!producing_) {
      const auto taken = bytes_taken(socket().native_handle());
      const auto now = std::chrono::steady_clock::now();
      if (taken && pace_.below(*taken - std::min(*taken, taken_from_), now)) {
        log_floor_cut(host_.peer(), *taken - std::min(*taken, taken_from_), pace_.sending_time(now));
        return host_.cut();
      }
    }
    tick_pace();
  });
}

template <class Stream>
void AnswerWriter<Stream>::end_pace() {
  ++pace_gen_;
  sending_body_ = false;
  pace_ = WritePace();
  pace_timer_.cancel();
}

template <class Stream>
void AnswerWriter<Stream>::body_sent(bool keep_alive) {
  reset();
  std::vector<char>().swap(piece_);
  std::string().swap(written_);
  host_.sent(keep_alive, false);
}

template <class Stream>
void AnswerWriter<Stream>::reset() {
  end_pace();  // its wait holds the connection too
  writer_ = nullptr;
  file_.reset();
  hold_.reset();
}

template class AnswerWriter<boost::asio::ip::tcp::socket>;
template class AnswerWriter<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace corvance::api::transport_internal
