// A request body as it arrives: where it is held, and the place it takes in
// the bodies budget before each step that holds more.
#include "api/transport_body.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace corvance::api::transport_internal {

namespace {

constexpr std::uint64_t kPage = 4096;

std::uint64_t pages(std::uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

std::uint64_t heap_bytes(const std::string& s) {
  static const std::size_t in_place = std::string().capacity();
  return s.capacity() > in_place ? s.capacity() : 0;
}

// A file system that is out of space, or out of the user's quota.
bool no_space(const std::system_error& e) {
  const std::error_condition c = e.code().default_error_condition();
  return c == std::errc::no_space_on_device || (c.category() == std::generic_category() && c.value() == EDQUOT);
}

// A block for the body; false when the system has none to give.
bool set_aside(std::string& s, std::uint64_t n) {
  try {
    s.reserve(static_cast<std::size_t>(n));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void BodyArrival::clear(std::uint64_t server_cap) {
  limit_ = server_cap;
  cost_ = {};
  declared_ = false;
  declared_length_ = 0;
  std::string().swap(memory_);
  mapped_ = false;
  may_spill_ = false;
  alone_ = false;
  holder_.clear();
  file_.reset();
  disk_full_ = false;
  write_failed_ = false;
}

BodyArrival::Outcome BodyArrival::begin(Admission& a, bool known, std::optional<std::uint64_t> declared) {
  limit_ = std::min(limit_, a.max_body_bytes);
  cost_ = a.body_cost;
  declared_ = declared.has_value();
  declared_length_ = declared.value_or(0);
  may_spill_ = a.body_on_disk;
  alone_ = a.own_room;
  holder_ = known ? spool::holder_of(a.sender.person) : "address " + a.sender.address;
  // The room is chosen from what the request may come to hold: what its
  // handling of the declared body holds, or of the route's largest held in
  // memory (a chunked body is, until it grows past kSpillBytes).
  const std::uint64_t whole = declared ? handling(*declared) : cost_.of(limit_);
  place_.begin(std::move(a.sender), a.own_room                            ? request_budget::Room::own
                                    : !known                              ? request_budget::Room::strangers
                                    : whole > request_budget::kSmallRequest ? request_budget::Room::large
                                                                            : request_budget::Room::small);
  if (declared && *declared > limit_) return Outcome::past_cap;
  if (declared && spills(*declared) && *declared > disk_most()) return Outcome::past_disk;
  // What can never fit is refused at once; what may is held as it arrives
  // (room_for), and what its handler builds beside it once it is whole
  // (room_to_handle).
  if (declared && *declared > 0 && std::max(whole, arrival_peak(*declared)) > place_.most())
    return Outcome::past_share;
  return Outcome::go;
}

std::size_t BodyArrival::piece() const {
  if (!declared_) return kBodyPiece;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(declared_length_, kHeadBuffer, kBodyPiece));
}

std::uint64_t BodyArrival::size() const { return file_ ? file_->size() : memory_.size(); }

std::uint64_t BodyArrival::disk_most() const { return spool::BodyFile::most(alone_); }

// On disk the body is read where it lies, a part at a time, and what its
// handler loads it reserves as it loads it: its handling holds the copies.
std::uint64_t BodyArrival::handling(std::uint64_t n) const { return spills(n) ? cost_.on_disk(n) : cost_.of(n); }

std::uint64_t BodyArrival::holds(std::size_t buffer_capacity) const {
  const std::uint64_t written = mapped_ ? pages(memory_.size()) : heap_bytes(memory_);
  return written + buffer_capacity;
}

// At the step of its growth that copies the most (room_for), the old block
// and the new one, and the read buffer.
std::uint64_t BodyArrival::arrival_peak(std::uint64_t n) const {
  if (spills(n)) return piece();
  if (n >= kMappedBody) return pages(n) + piece();
  std::uint64_t held = 0, peak = 0;
  while (held < n) {
    const std::uint64_t next = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * held, kBodyPiece), n);
    peak = std::max(peak, held + next);
    held = next;
  }
  return peak + piece();
}

BodyArrival::Outcome BodyArrival::room_for_buffer(std::size_t capacity, std::size_t wanted) {
  const std::uint64_t more = wanted > capacity ? wanted - capacity : 0;
  if (!place_.hold_at_least(holds(capacity) + more)) return no_room();
  return Outcome::go;
}

void BodyArrival::settle(std::size_t buffer_capacity) { place_.keep_at_most(holds(buffer_capacity)); }

BodyArrival::Outcome BodyArrival::room_for(std::uint64_t buffered, std::size_t buffer_capacity) {
  const std::uint64_t most = declared_ ? declared_length_ : limit_;
  // What is buffered may run on into a pipelined request.
  const std::uint64_t need = std::min<std::uint64_t>(size() + buffered, std::max<std::uint64_t>(most, size()));
  if (file_ || spills(declared_ ? declared_length_ : need)) {
    // In memory only the read buffer (and, for a chunked body moving to
    // disk, what it held until it is moved).
    if (!place_.hold_at_least(holds(buffer_capacity))) return no_room();
    // Made once the first bytes are in: a silent head makes no file.
    if (need == 0) return Outcome::go;
    if (need > disk_most()) return Outcome::past_disk;
    if (const Outcome disk = disk_room(need); disk != Outcome::go) return disk;
    settle(buffer_capacity);
    return Outcome::go;
  }
  if (declared_ && declared_length_ >= kMappedBody) {
    // The pages the buffered bytes will be written into are taken first.
    if (!place_.hold_at_least(pages(need) + buffer_capacity)) return no_room();
    // Set aside once the first bytes are in: a silent head maps nothing.
    if (!mapped_ && need > 0) {
      if (!set_aside(memory_, declared_length_)) return Outcome::no_memory;
      mapped_ = true;
    }
    return Outcome::go;
  }
  if (need <= memory_.capacity()) return Outcome::go;
  // Doubling: a body holds less than twice what it has sent, and at its
  // declared length exactly once it gets there.
  const std::uint64_t grown = std::min<std::uint64_t>(
      std::max<std::uint64_t>({need, 2 * std::uint64_t(memory_.capacity()), kBodyPiece}), most);
  const std::uint64_t next = std::max(need, grown);
  // While it is copied the old block is held too.
  const std::uint64_t copying = heap_bytes(memory_) + next + buffer_capacity;
  if (copying > place_.most()) return Outcome::past_share;
  if (!place_.hold_at_least(copying)) return no_room();
  std::string bigger;
  if (!set_aside(bigger, next)) return Outcome::no_memory;
  bigger.append(memory_);
  memory_.swap(bigger);
  std::string().swap(bigger);
  settle(buffer_capacity);
  return Outcome::go;
}

BodyArrival::Outcome BodyArrival::disk_room(std::uint64_t need) {
  try {
    if (!file_) file_ = std::make_unique<spool::BodyFile>(holder_, alone_);
    switch (file_->make_room(need)) {
      case spool::BodyFile::Room::given: break;
      case spool::BodyFile::Room::share_taken: return Outcome::disk_share_taken;
      case spool::BodyFile::Room::full: return Outcome::disk_full;
    }
    if (!memory_.empty()) {
      file_->append(memory_.data(), memory_.size());
      std::string().swap(memory_);
      mapped_ = false;
    }
  } catch (const std::system_error& e) {
    disk_full_ = no_space(e);
    return Outcome::disk_failed;
  }
  return Outcome::go;
}

std::size_t BodyArrival::take(const char* bytes, std::size_t n, boost::beast::error_code& ec) {
  if (file_) {
    try {
      file_->append(bytes, n);
      return n;
    } catch (const std::system_error& e) {
      disk_full_ = no_space(e);
      write_failed_ = true;
      ec = boost::system::error_code(e.code().value(), boost::system::generic_category());
      return 0;
    }
  }
  if (n > memory_.max_size() - memory_.size()) {
    ec = boost::beast::http::error::buffer_overflow;
    return 0;
  }
  memory_.append(bytes, n);
  return n;
}

BodyArrival::Outcome BodyArrival::room_to_handle(std::uint64_t extra) {
  // The body has reached its length: from here what it holds is what its
  // handling holds, the read buffer being the connection's again.
  const std::uint64_t total = (file_ ? cost_.on_disk(file_->size()) : cost_.of(memory_.size())) + extra;
  if (total > 0 && total > place_.most()) return Outcome::past_share;
  if (!place_.hold_at_least(total)) return Outcome::room_full;
  place_.keep_at_most(total);
  return Outcome::go;
}

bool BodyArrival::hand_over(Request& req) {
  req.body = std::move(memory_);
  memory_ = std::string();
  mapped_ = false;
  if (!file_) return true;
  try {
    req.body_file = std::move(*file_).body();
  } catch (const std::exception&) {
    return false;
  }
  file_.reset();
  return true;
}

void BodyArrival::let_go() {
  std::string().swap(memory_);
  mapped_ = false;
  file_.reset();
}

void BodyArrival::drop() {
  let_go();
  place_.release();
}

}  // namespace corvance::api::transport_internal
