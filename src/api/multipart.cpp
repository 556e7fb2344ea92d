#include "api/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include "api/request_budget.h"
#include "core/text.h"

namespace corvance::api {

namespace {

constexpr std::uint64_t npos = UINT64_MAX;
// A body on disk is searched, and its large parts handed on, this much at
// a time; a part of it this small or smaller is read into memory as the
// body is walked (a text field).
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::uint64_t kSmallPart = 64 * 1024;
// A part's head (its Content-Disposition and Content-Type lines) longer
// than this is no form's: the walk ends there, as at any other malformed
// part.
constexpr std::uint64_t kMostPartHead = 64 * 1024;
// What one part kept in the list holds beside its texts, for the reserve
// (the list grows by doubling).
constexpr std::uint64_t kPartBytes = 2 * sizeof(FormPart) + 64;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `name` (lower case) in a header such as
// `form-data; name="file"; filename="a.jpg"`, quoted or not.
std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  constexpr auto none = std::string_view::npos;
  std::size_t i = header.find(';');
  while (i != none) {
    ++i;
    std::size_t eq = i;
    while (eq < header.size() && header[eq] != '=' && header[eq] != ';') ++eq;
    const std::string key = lower(trim(header.substr(i, eq - i)));
    std::string value;
    if (eq < header.size() && header[eq] == '=') {
      std::size_t v = eq + 1;
      while (v < header.size() && header[v] == ' ') ++v;
      if (v < header.size() && header[v] == '"') {
        for (++v; v < header.size() && header[v] != '"'; ++v) {
          if (header[v] == '\\' && v + 1 < header.size()) ++v;
          value += header[v];
        }
        i = header.find(';', v);
      } else {
        i = header.find(';', v);
        value = std::string(trim(header.substr(v, i == none ? none : i - v)));
      }
    } else {
      i = eq < header.size() ? eq : none;
    }
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string media_type(const Request& req) {
  const std::string type = req.headers.get("Content-Type");
  return lower(trim(std::string_view(type).substr(0, type.find(';'))));
}

}  // namespace

// The request's body wherever it lies, read by offset.
struct Form::Body {
  explicit Body(const Request& req) : memory(req.body), file(req.body_file.get()) {}

  std::uint64_t size() const { return file ? file->size() : memory.size(); }

  // Reads `n` bytes at `at` into `out` (fewer at the end of the body).
  void read(std::uint64_t at, std::uint64_t n, std::string& out) const {
    if (at >= size()) return out.clear();
    n = std::min(n, size() - at);
    if (!file) {
      out.assign(memory.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n)));
      return;
    }
    // Grown without copying what it held: one block at a time.
    if (n > out.capacity()) std::string().swap(out);
    out.resize(static_cast<std::size_t>(n));
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(file->fd(), out.data() + done, static_cast<std::size_t>(n) - done,
                                  static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read a request body's file");
      if (got == 0) break;  // never shorter than its length; read as the end
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
  }

  bool holds_at(std::uint64_t at, std::string_view s) {
    if (!file) return at <= memory.size() && memory.substr(static_cast<std::size_t>(at), s.size()) == s;
    read(at, s.size(), window);
    return window == s;
  }

  // Where `pattern` first lies at or after `from`, ending by `until`, or
  // npos.
  std::uint64_t find(std::string_view pattern, std::uint64_t from, std::uint64_t until = npos) {
    const std::uint64_t end = std::min(until, size());
    if (from > end || end - from < pattern.size()) return npos;
    if (!file) {
      const std::size_t at =
          memory.substr(0, static_cast<std::size_t>(end)).find(pattern, static_cast<std::size_t>(from));
      return at == std::string_view::npos ? npos : at;
    }
    // Windows overlapping by the pattern's length less one, so that a match
    // across two of them is found in the second.
    const std::uint64_t step = kWindow;
    for (std::uint64_t at = from; at < end; at += step) {
      read(at, std::min<std::uint64_t>(step + pattern.size() - 1, end - at), window);
      const std::size_t i = window.find(pattern);
      if (i != std::string::npos) return at + i;
      if (at + window.size() >= end) break;
    }
    return npos;
  }

  std::string_view memory;
  const FileBody* file;
  // The stretch of the file being looked at.
  std::string window;
};

FormPart FormPart::field(std::string name, std::string value) {
  FormPart p;
  p.name = std::move(name);
  p.owned = std::make_shared<const std::string>(std::move(value));
  p.data = *p.owned;
  p.size = p.data.size();
  return p;
}

Form::Form(const Request& req, int) : req_(&req), body_(std::make_unique<Body>(req)) {}
Form::Form(Form&&) noexcept = default;
Form& Form::operator=(Form&&) noexcept = default;
Form::~Form() = default;

void Form::hold(std::uint64_t bytes) {
  if (bytes <= reserved_) return;
  // Reserved a step ahead, so that a walk over many small parts asks
  // seldom: a window for a body on disk, a page for one in memory.
  const std::uint64_t step = body_->file ? kWindow : 4096;
  const std::uint64_t more = std::max<std::uint64_t>(bytes - reserved_, step);
  hold_more(*req_, more);
  reserved_ += more;
}

Form::Form(const Request& req) : Form(req, 0) {
  if (media_type(req) != "multipart/form-data") return;
  const std::string type = req.headers.get("Content-Type");
  auto boundary = header_param(type, "boundary");
  if (!boundary || boundary->empty()) return;
  Body& body = *body_;
  // The window a body on disk is searched through.
  if (body.file) {
    kept_ = kWindow + boundary->size() + 4;
    hold(kept_);
  }
  const std::string delim = "--" + *boundary;
  const std::string next_delim = "\r\n" + delim;
  std::string head_text;
  std::uint64_t pos = body.find(delim, 0);
  while (pos != npos) {
    pos += delim.size();
    if (body.holds_at(pos, "--")) break;  // closing delimiter
    if (body.holds_at(pos, "\r\n")) pos += 2;
    const std::uint64_t head_end = body.find("\r\n\r\n", pos, pos + kMostPartHead + 4);
    if (head_end == npos) break;
    const std::uint64_t next = body.find(next_delim, head_end + 4);
    if (next == npos) break;
    FormPart part;
    body.read(pos, head_end - pos, head_text);
    std::string_view head = head_text;
    std::optional<std::string> disposition;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string key = lower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (key == "content-disposition") disposition = value;
        else if (key == "content-type") part.content_type = value;
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    if (disposition) {
      part.name = header_param(*disposition, "name").value_or("");
      part.filename = header_param(*disposition, "filename");
      part.offset = head_end + 4;
      part.size = next - part.offset;
      std::uint64_t kept = kPartBytes + head_text.size();
      if (!body.file) {
        part.data = body.memory.substr(static_cast<std::size_t>(part.offset), static_cast<std::size_t>(part.size));
      } else if (part.size <= kSmallPart) {
        kept += part.size;
        hold(kept_ + kept);
        std::string bytes;
        body.read(part.offset, part.size, bytes);
        part.owned = std::make_shared<const std::string>(std::move(bytes));
        part.data = *part.owned;
      } else {
        part.in_memory = false;
      }
      kept_ += kept;
      hold(kept_);
      parts_.push_back(std::move(part));
    }
    pos = next + 2;
  }
}

Form Form::url_encoded(const Request& req) {
  Form form(req, 0);
  std::string whole;
  std::string_view rest = req.body;
  if (req.body_file) {
    // The body, and its fields decoded beside it.
    form.hold(2 * req.body_file->size());
    form.body_->read(0, req.body_file->size(), whole);
    rest = whole;
  }
  for (auto& [name, value] : text::url_encoded_pairs(rest))
    form.parts_.push_back(FormPart::field(std::move(name), std::move(value)));
  return form;
}

const FormPart* Form::find(std::string_view name) const {
  for (const auto& p : parts_)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<std::string> Form::text(std::string_view name) {
  const FormPart* p = find(name);
  if (!p || p->size == 0) return std::nullopt;
  return std::string(bytes(*p));
}

std::string_view Form::bytes(const FormPart& part) {
  if (part.in_memory) return part.data;
  // Reserved at the largest part read: one is held at a time.
  largest_ = std::max(largest_, part.size);
  hold(kept_ + largest_);
  body_->read(part.offset, part.size, loaded_);
  return loaded_;
}

std::string Form::take(const FormPart& part) {
  if (part.in_memory) return std::string(part.data);
  bytes(part);
  return std::exchange(loaded_, std::string());
}

void Form::pieces(const FormPart& part, const std::function<void(std::string_view)>& take) {
  if (part.in_memory) {
    if (!part.data.empty()) take(part.data);
    return;
  }
  std::string& piece = body_->window;
  for (std::uint64_t at = 0; at < part.size; at += kWindow) {
    body_->read(part.offset + at, std::min<std::uint64_t>(kWindow, part.size - at), piece);
    if (piece.empty()) break;
    take(piece);
  }
}

}  // namespace corvance::api
