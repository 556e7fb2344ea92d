#pragma once
// Form bodies (HTML form uploads: multipart/form-data, and URL-encoded
// fields), read where the body lies: in memory (Request::body), or in the
// file the transport wrote a large one to as it arrived
// (Request::body_file). The reader walks the body once, a piece at a time,
// and keeps each part's head and where its bytes lie; a small part's bytes
// (a text field) are kept in memory, a large one's (a file) are read only
// when the handler asks for them: into memory one part at a time
// (Form::bytes), or a piece at a time (Form::pieces). An upload of many
// photos then holds one photo at a time, whatever its number.
//
// What the reader holds of a body on disk (the parts' heads and small
// bytes, the part read whole, its window on the file) is reserved through
// hold_more before it is taken, and counted for the request until its
// handler is done (api/request_budget.h). The part read whole stands for
// the first copy a route's handling makes of a file (BodyCost::on_disk):
// a handler that keeps the file takes it from the reader (Form::take).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace corvance::api {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;      // present for file parts
  std::optional<std::string> content_type;  // as the part declared it
  // Where the part's bytes lie in the body, and how many there are.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // The part's bytes when they are in memory (in_memory): a view into the
  // request's body held in memory (an upload of many files is then held
  // once, not twice), or into `owned`. A large part of a body on disk is
  // not in memory: Form::bytes reads it.
  std::string_view data;
  bool in_memory = true;
  // Bytes the part holds itself (a decoded URL-encoded field, a small part
  // of a body on disk, a part built in code); on the heap, so that `data`
  // stays valid when parts move.
  std::shared_ptr<const std::string> owned;

  // A part holding its own value.
  static FormPart field(std::string name, std::string value);
};

class Form {
 public:
  // The parts of the request's multipart/form-data body, in order; none
  // when the request is not one (or its boundary is missing). The request
  // must outlive the form.
  explicit Form(const Request& req);
  // The fields of a URL-encoded body (application/x-www-form-urlencoded):
  // each name=value pair between '&', both decoded, in order.
  static Form url_encoded(const Request& req);
  Form(Form&&) noexcept;
  Form& operator=(Form&&) noexcept;
  ~Form();

  const std::vector<FormPart>& parts() const { return parts_; }
  // The first part of that name, or null.
  const FormPart* find(std::string_view name) const;
  // A text field (the first part of that name); one sent empty counts as
  // not sent.
  std::optional<std::string> text(std::string_view name);
  // The part's bytes in memory. A part not in memory is read into the
  // form's one buffer, which holds one such part at a time: the view is
  // valid until the next call (reserved before it is read, for the largest
  // part it has held).
  std::string_view bytes(const FormPart& part);
  // The part's bytes as a string of their own: read as bytes() reads them
  // and handed over whole (a large part of a body on disk is not copied),
  // or copied out of memory. A handler that keeps a file takes it so.
  std::string take(const FormPart& part);
  // The part's bytes handed to `take` in order, a piece at a time, wherever
  // they lie: none is held whole.
  void pieces(const FormPart& part, const std::function<void(std::string_view)>& take);

 private:
  struct Body;
  explicit Form(const Request& req, int);
  // Reserves what the form holds, `bytes` in all, before it is taken.
  void hold(std::uint64_t bytes);

  const Request* req_ = nullptr;
  std::unique_ptr<Body> body_;
  std::vector<FormPart> parts_;
  // The one part of a body on disk read whole, and the most reserved for
  // what the form holds.
  std::string loaded_;
  std::uint64_t largest_ = 0, reserved_ = 0, kept_ = 0;
};

}  // namespace corvance::api
