#pragma once
// multipart/form-data request bodies (HTML form uploads): just enough to
// read named text fields and uploaded files.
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
  // The part's bytes: a view into the request's body, which must outlive
  // the part (an upload of many files is then held once, not twice), or
  // into `owned`.
  std::string_view data;
  // Bytes the part holds itself (a decoded URL-encoded field, a part built
  // in code); on the heap, so that `data` stays valid when parts move.
  std::shared_ptr<const std::string> owned;

  // A part holding its own value.
  static FormPart field(std::string name, std::string value);
};

// The parts of a multipart/form-data body, in order; empty when the
// request is not one. The parts point into `req.body`.
std::vector<FormPart> parse_form(const Request& req);

// The first part of that name, or null.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name);
FormPart* find_part(std::vector<FormPart>& parts, std::string_view name);

// A text field; one sent empty counts as not sent.
std::optional<std::string> form_text(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace corvance::api
