#pragma once
// multipart/form-data request bodies (HTML form uploads): just enough to
// read named text fields and uploaded files.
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
  std::string data;
};

// The parts of a multipart/form-data body, in order; empty when the
// request is not one.
std::vector<FormPart> parse_form(const Request& req);

// The first part of that name, or null.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name);
FormPart* find_part(std::vector<FormPart>& parts, std::string_view name);

// A text field; one sent empty counts as not sent.
std::optional<std::string> form_text(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace corvance::api
