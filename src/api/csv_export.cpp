#include "api/csv_export.h"

#include <atomic>
#include <ctime>
#include <thread>

#include "api/spool.h"

namespace corvance::api::csv_export {

namespace {
std::atomic<long long> piece_pause_ms{0};
}  // namespace

void set_piece_pause_for_testing(std::chrono::milliseconds pause) { piece_pause_ms = pause.count(); }

Response file(StreamBody pieces, std::string disposition, heavy_answers::Turn turn, std::uint64_t least_bytes) {
  spool::File out(turn.who.key);
  out.expect(least_bytes);
  {
    std::string piece;
    for (bool more = true; more;) {
      // A reader that has gone stops the production, giving its turn back.
      heavy_answers::stop_if_gone(turn);
      piece.clear();
      more = pieces(piece);
      out.append(piece);
      if (const long long pause = piece_pause_ms; pause > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
  }
  // The snapshot goes back to the pool, and the turn to the next export,
  // before a byte is sent.
  pieces = nullptr;
  turn.producing.reset();
  Response r = Response::send_file(std::move(out).body(), "text/csv; charset=utf-8");
  r.headers.set("Content-Disposition", std::move(disposition));
  r.hold = std::move(turn.sending);
  return r;
}

Response dated_file(StreamBody pieces, std::string_view prefix, heavy_answers::Turn turn,
                    std::uint64_t least_bytes) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d", &tm);
  return file(std::move(pieces), "attachment; filename=\"" + std::string(prefix) + stamp + ".csv\"",
              std::move(turn), least_bytes);
}

StreamBody one_piece(std::string content) {
  auto text = std::make_shared<std::string>(std::move(content));
  return [text](std::string& piece) {
    piece = std::move(*text);
    return false;
  };
}

}  // namespace corvance::api::csv_export
