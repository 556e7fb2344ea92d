#include "api/csv_export.h"

#include <ctime>

namespace corvance::api::csv_export {

Response file(StreamBody pieces, std::string disposition, std::shared_ptr<void> hold) {
  Response r = Response::send_stream(std::move(pieces), "text/csv; charset=utf-8");
  r.headers.set("Content-Disposition", std::move(disposition));
  r.hold = std::move(hold);
  return r;
}

Response dated_file(StreamBody pieces, std::string_view prefix, std::shared_ptr<void> hold) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d", &tm);
  return file(std::move(pieces), "attachment; filename=\"" + std::string(prefix) + stamp + ".csv\"",
              std::move(hold));
}

StreamBody one_piece(std::string content) {
  auto text = std::make_shared<std::string>(std::move(content));
  return [text](std::string& piece) {
    piece = std::move(*text);
    return false;
  };
}

}  // namespace corvance::api::csv_export
