#pragma once
// Our own request and answer types. The transport (api/transport.h) fills a
// Request and sends back a Response; routes, guards and middleware see only
// these. Kept light: no transport, no JSON here (see api/json.h for bodies).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvance::api {

// Header names compare without regard to case; when a name occurs more than
// once, the first occurrence counts.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  const std::string* find(std::string_view name) const;
  std::string get(std::string_view name, std::string_view fallback = {}) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Adds a header, keeping any earlier one of the same name. A name or
  // value holding CR, LF or NUL is refused (std::invalid_argument), by
  // set and set_default too: no text can split an answer's headers.
  void add(std::string name, std::string value);
  // Replaces every occurrence of the name with one header.
  void set(std::string name, std::string value);
  // Sets the header only when the name is not there yet.
  void set_default(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool iequals(std::string_view a, std::string_view b);

class FileBody;

struct Request {
  std::string method;  // as received
  std::string path;    // decoded path, no query
  // Decoded query parameters in arrival order (a name may repeat).
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  // Set instead of `body` when the transport wrote a large body to disk as
  // it arrived (only on a route that reads a form, Admission::body_on_disk:
  // api/multipart.h reads the body wherever it lies).
  std::shared_ptr<const FileBody> body_file;
  std::string remote_addr;  // peer host without port; empty when unknown
  std::string scheme = "http";
  std::string target;      // the request target as received (path and query)
  std::string local_addr;  // the address the request arrived on; may be empty

  // Filled by the router: the raw text of each path parameter.
  std::vector<std::pair<std::string, std::string>> path_params;

  // The first value of a query parameter.
  std::optional<std::string> query_param(std::string_view name) const;
  // Raw path parameter text; throws std::out_of_range for an unknown name.
  const std::string& path_param(std::string_view name) const;

  // Per-request memo of the signed-in employee, so that every guard and
  // route of one request shares one look-up. Owned by api/auth.
  std::shared_ptr<void> auth_memo;
  // Per-request memo of the decoded JSON body. Owned by api/validation.
  std::shared_ptr<void> body_memo;

  // Set by a handler (also one that throws) to hold its answer back this
  // long, as a delay that slows a guesser does: the transport sends the
  // answer from a timer, and no thread or database session waits for it.
  std::chrono::milliseconds answer_after{0};

  // Set by the transport: reserves that many more bytes of the bodies
  // budget for this request until its handler is done, answering whether
  // they were given (see api/request_budget.h). Empty in-process.
  std::function<bool(std::uint64_t)> reserve_more;
  // Set by the transport: answers, at once, whether the client has hung up
  // (its connection closed or reset), so a handler that waits or works long
  // for it can stop. A client that only half-closes (shuts down its
  // sending side) after its request counts as gone too. Empty in-process.
  std::function<bool()> client_gone;
};

// An open file sent as an answer's body. The handler opens it, so a file
// swept away or replaced meanwhile is still sent whole, as it stood; the
// transport sends it in pieces, never holding more than one.
class FileBody {
 public:
  // None when the path names no regular file that can be read.
  static std::shared_ptr<const FileBody> open(const std::string& path);
  // The open regular file `fd` (taken over, closed with the body) as it
  // stands now; `keep` goes with the body, after the file is closed (what
  // the file's disk is counted in). None when `fd` is no regular file.
  static std::shared_ptr<const FileBody> adopt(int fd, std::shared_ptr<void> keep = nullptr);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  FileBody(int fd, std::uint64_t size, std::shared_ptr<void> keep)
      : fd_(fd), size_(size), keep_(std::move(keep)) {}
  int fd_;
  std::uint64_t size_;
  std::shared_ptr<void> keep_;
};

// A body written while it is sent, for a file too large to be held whole
// as text. The transport calls it for each piece, on the connection's
// thread, once the piece before has gone out: it is handed an emptied
// buffer (whose capacity stays from the call before), appends the next
// piece and answers true while more may follow; it answers false when the
// body is over (anything it appended then is the last piece). It runs after
// the handler has returned, so it may use only what it holds itself (its
// own snapshot of the database, never the handler's session). It may take
// a while (a page of rows fetched): the loop goes on on another thread
// meanwhile, as it does for a slow handler. A piece it can't write is
// thrown: the answer ends cut short, never complete-looking.
using StreamBody = std::function<bool(std::string& piece)>;

struct Response {
  int status = 200;
  Headers headers;  // Content-Type included
  std::string body;
  // When set, the body is this file's bytes (and `body` is not sent).
  std::shared_ptr<const FileBody> file;
  // When set, the body is what this writes (and `body` is not sent): sent
  // chunked, with no length announced.
  StreamBody stream;
  // Kept until the body has gone out or its connection is gone (a turn
  // among the heavy answers).
  std::shared_ptr<void> hold;

  std::string content_type() const { return headers.get("Content-Type"); }
  void set_content(std::string body_text, std::string type) {
    body = std::move(body_text);
    headers.set("Content-Type", std::move(type));
  }
  // `{"detail": detail}` with the status.
  static Response error(int status, std::string_view detail);
  static Response text(int status, std::string body, std::string type = "text/plain; charset=utf-8");
  // 200 with the file as its body.
  static Response send_file(std::shared_ptr<const FileBody> file, std::string type);
  // 200 with the body `stream` writes.
  static Response send_stream(StreamBody stream, std::string type);
};

// A Content-Disposition value: `kind` ("inline" or "attachment") and the
// file name `name`, kept a well-formed header whatever a stored name holds:
// quotes, backslashes and controls become "_", and a name with non-ASCII
// characters also travels exactly as RFC 5987 filename*. Every answer that
// names a stored file builds its header here.
std::string content_disposition(std::string_view kind, std::string_view name);

using Handler = std::function<Response(Request&)>;

}  // namespace corvance::api
