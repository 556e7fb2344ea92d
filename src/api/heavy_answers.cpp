#include "api/heavy_answers.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/spool.h"
#include "core/errors.h"

namespace corvance::api::heavy_answers {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void refuse(const char* why, int retry_after) {
  throw HttpError(503, why, {{"Retry-After", std::to_string(retry_after)}});
}

[[noreturn]] void refuse_gone() { throw HttpError(503, CLIENT_GONE); }

// The producers' turns, shared by people: a freed turn goes to whoever in
// line holds the fewest (a second turn only while no one holding fewer
// waits), in order of arrival among equals. The line keeps its last places
// for first asks, and gives a first ask the place of someone's further ask
// when it is full.
class Producers {
 public:
  // Gives the turn back: it goes to the next in line.
  class Held {
   public:
    Held(Producers& of, std::string who) : of_(of), who_(std::move(who)), began_(Clock::now()) {}
    ~Held() {
      of_.give_back(this);
      // glibc keeps freed blocks in its arenas: an export's pages of rows
      // and text would otherwise stay resident.
      ::malloc_trim(0);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Clock::time_point began() const { return began_; }
    const std::string& who() const { return who_; }
    // Stopped for a reader that had gone: its time tells nothing of how
    // long a production takes.
    void given_up() { given_up_ = true; }
    bool was_given_up() const { return given_up_; }

   private:
    Producers& of_;
    const std::string who_;
    const Clock::time_point began_;
    bool given_up_ = false;
  };

  std::shared_ptr<Held> take(const std::string& who, const Gone& gone) {
    std::unique_lock lock(m_);
    Waiter me{.who = who};
    const bool first = held_by(who) == 0 && waiting_of(who) == 0;
    line_.push_back(&me);
    ++waiting_by_[who];
    hand_out();
    if (!me.given) {
      if (!let_in(me, first)) {
        leave_line(me);
        ++refused_;
        refuse(BUSY_WRITING, retry_after());
      }
      const auto until = Clock::now() + MAX_WAIT;
      while (!me.given && !me.put_out) {
        const auto now = Clock::now();
        if (now >= until) break;
        if (!gone) {
          moved_.wait_until(lock, until);
          continue;
        }
        moved_.wait_until(lock, std::min(until, now + GONE_LOOK));
        if (me.given || me.put_out) break;
        // Looked at without the lock: it asks the kernel.
        lock.unlock();
        const bool left = gone();
        lock.lock();
        if (left && !me.given && !me.put_out) {
          leave_line(me);
          ++given_up_;
          refuse_gone();
        }
      }
      if (!me.given) {
        if (!me.put_out) leave_line(me);
        ++refused_;
        refuse(BUSY_WRITING, retry_after());
      }
    }
    auto held = std::make_shared<Held>(*this, who);
    in_progress_.push_back(held.get());
    return held;
  }

  void count_given_up() {
    std::lock_guard lock(m_);
    ++given_up_;
  }

  Turns::Stats stats() {
    std::lock_guard lock(m_);
    return {.held = held_, .waiting = static_cast<int>(line_.size()), .peak_held = peak_, .refused = refused_};
  }
  long long given_up() {
    std::lock_guard lock(m_);
    return given_up_;
  }
  void reset_stats() {
    std::lock_guard lock(m_);
    peak_ = held_;
    refused_ = 0;
    given_up_ = 0;
  }

 private:
  struct Waiter {
    std::string who;
    bool given = false;
    // Its place given to a first ask: refused.
    bool put_out = false;
  };

  static int count_in(const std::map<std::string, int, std::less<>>& counts, const std::string& who) {
    auto it = counts.find(who);
    return it == counts.end() ? 0 : it->second;
  }
  int held_by(const std::string& who) const { return count_in(held_by_, who); }
  int waiting_of(const std::string& who) const { return count_in(waiting_by_, who); }

  // Whether the waiter at `at` is an ask beyond its person's first: they
  // hold a turn, or an ask of theirs is ahead of it.
  bool beyond_first(std::size_t at) const {
    const std::string& who = line_[at]->who;
    if (held_by(who) > 0) return true;
    for (std::size_t i = 0; i < at; ++i)
      if (line_[i]->who == who) return true;
    return false;
  }

  // Whether `me`, the last in line, may stay there. A first ask stays
  // while a place is free, or takes the place of the newest further ask of
  // whoever has the most in hand; a further one only within the places
  // not kept, and its person's share.
  bool let_in(Waiter& me, bool first) {
    const int others = static_cast<int>(line_.size()) - 1;
    if (first) {
      if (others < MAX_WAITING) return true;
      Waiter* out = nullptr;
      int most = 0;
      for (std::size_t i = line_.size() - 1; i-- > 0;) {
        if (!beyond_first(i)) continue;
        const int has = held_by(line_[i]->who) + waiting_of(line_[i]->who);
        if (has > most) {
          most = has;
          out = line_[i];
        }
      }
      if (!out) return false;
      out->put_out = true;  // refused by its own thread
      leave_line(*out);
      moved_.notify_all();
      return true;
    }
    if (others >= MAX_WAITING || waiting_of(me.who) > SHARE_WAITING) return false;
    int further = 0;
    for (std::size_t i = 0; i + 1 < line_.size(); ++i) further += beyond_first(i);
    return further < MAX_WAITING - LINE_KEPT;
  }

  // While a turn is free: to whoever in line holds the fewest, within their
  // share, the first of them.
  void hand_out() {
    bool moved = false;
    while (held_ < AT_ONCE) {
      Waiter* next = nullptr;
      for (Waiter* w : line_) {
        const int holds = held_by(w->who);
        if (holds < SHARE_HELD && (!next || holds < held_by(next->who))) next = w;
      }
      if (!next) break;
      next->given = true;
      leave_line(*next);
      ++held_by_[next->who];
      peak_ = std::max(peak_, ++held_);
      moved = true;
    }
    if (moved) moved_.notify_all();
  }

  void leave_line(Waiter& w) {
    std::erase(line_, &w);
    if (--waiting_by_[w.who] == 0) waiting_by_.erase(w.who);
  }

  void give_back(const Held* done) {
    std::lock_guard lock(m_);
    --held_;
    if (--held_by_[done->who()] == 0) held_by_.erase(done->who());
    std::erase(in_progress_, done);
    if (!done->was_given_up()) {
      recent_.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - done->began()));
      if (recent_.size() > 8) recent_.pop_front();
    }
    hand_out();
  }

  // When a place in the line is likely to be free: when the soonest of the
  // productions in progress ends (a turn given back takes one from the
  // line), each taken to last as long as the typical one of the last few
  // that ended (the median); one that has lasted longer already, a quarter
  // of that more.
  int retry_after() const {
    if (recent_.empty() || in_progress_.empty()) return RETRY_AFTER_SECONDS;
    std::vector<milliseconds> sorted(recent_.begin(), recent_.end());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const milliseconds typical = sorted[sorted.size() / 2];
    const auto now = Clock::now();
    milliseconds soonest = milliseconds::max();
    for (const Held* h : in_progress_) {
      const auto lasted = std::chrono::duration_cast<milliseconds>(now - h->began());
      soonest = std::min(soonest, lasted < typical ? typical - lasted : typical / 4);
    }
    return static_cast<int>(std::clamp<long long>(soonest.count() / 1000 + 1, 1, 600));
  }

  std::mutex m_;
  std::condition_variable moved_;
  std::deque<Waiter*> line_;  // in order of arrival
  std::map<std::string, int, std::less<>> held_by_, waiting_by_;
  std::vector<const Held*> in_progress_;
  std::deque<milliseconds> recent_;  // how long the last productions took
  int held_ = 0, peak_ = 0;
  long long refused_ = 0, given_up_ = 0;
};

// Never destroyed: a connection that outlives main still gives its turn
// or place back.
Producers& producers() {
  static Producers* p = new Producers;
  return *p;
}

// The places to send: nobody waits for one. Past a person's share, or once
// only the kept places are left and the person sends something already, a
// refusal at once.
class Sending {
 public:
  class Place {
   public:
    Place(Sending& of, std::string who) : of_(of), who_(std::move(who)) {}
    ~Place() { of_.give_back(who_); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    Sending& of_;
    const std::string who_;
  };

  std::shared_ptr<Place> take(const std::string& who) {
    {
      std::lock_guard lock(m_);
      const auto it = held_by_.find(who);
      const int mine = it == held_by_.end() ? 0 : it->second;
      const char* why = nullptr;
      if (mine >= SENDING_SHARE)
        why = SHARE_SENDING;
      else if (held_ >= SENDING_AT_ONCE || (mine > 0 && held_ >= SENDING_AT_ONCE - SENDING_KEPT))
        why = BUSY_SENDING;
      if (why) {
        ++refused_;
        refuse(why, SENDING_RETRY_AFTER_SECONDS);
      }
      ++held_by_[who];
      peak_ = std::max(peak_, ++held_);
    }
    return std::make_shared<Place>(*this, who);
  }

  Turns::Stats stats() {
    std::lock_guard lock(m_);
    return {.held = held_, .waiting = 0, .peak_held = peak_, .refused = refused_};
  }
  void reset_stats() {
    std::lock_guard lock(m_);
    peak_ = held_;
    refused_ = 0;
  }

 private:
  void give_back(const std::string& who) {
    std::lock_guard lock(m_);
    --held_;
    if (--held_by_[who] == 0) held_by_.erase(who);
  }

  std::mutex m_;
  std::map<std::string, int, std::less<>> held_by_;
  int held_ = 0, peak_ = 0;
  long long refused_ = 0;
};

Sending& sending() {
  static Sending* s = new Sending;
  return *s;
}

std::string n(long long v) { return std::to_string(v); }

std::string floor_rule() {
  return "A reader taking less than " + n(static_cast<long long>(READER_FLOOR.bytes_per_second / 1024)) +
         " KiB/s on average over " + n(READER_FLOOR.window.count() / 1000) +
         " s of sending (counted as what it has taken, judged once that long has gone), or nothing for 30 s, is "
         "cut: the connection is reset, so what it got can't be taken for the whole file.";
}

std::string sending_rule() {
  return "Being sent, an answer holds no turn: one signed-in person has at most " + n(SENDING_SHARE) +
         " answers being sent at once (exports, LEADS files and backup downloads together), the server " +
         n(SENDING_AT_ONCE) + ", of which the last " + n(SENDING_KEPT) +
         " go only to someone who is sending nothing. Past the person's share, 503 with Retry-After: " +
         n(SENDING_RETRY_AFTER_SECONDS) + " and \"" + SHARE_SENDING + "\"; past the server's, \"" + BUSY_SENDING +
         "\"; at once.";
}

}  // namespace

Turn take(const Holder& who, Gone gone) {
  if (gone && gone()) {
    producers().count_given_up();
    refuse_gone();
  }
  Turn t{.who = who, .sending = take_sending(who), .producing = nullptr, .gone = std::move(gone)};
  t.producing = producers().take(who.key, t.gone);
  // It may have gone while the turn came.
  stop_if_gone(t);
  return t;
}

void stop_if_gone(Turn& turn) {
  if (!turn.gone || !turn.gone()) return;
  if (turn.producing) {
    static_cast<Producers::Held*>(turn.producing.get())->given_up();
    turn.producing.reset();
  }
  producers().count_given_up();
  refuse_gone();
}

std::shared_ptr<void> take_sending(const Holder& who) { return sending().take(who.key); }

std::string described() {
  return "One of the heavy answers (the CSV exports): the file is written out first, from one snapshot, then "
         "sent with its length. " + n(AT_ONCE) +
         " are written at once for the whole server, each holding its turn only while it is written; one "
         "signed-in person holds one, and a second only while no one holding fewer waits. Up to " +
         n(MAX_WAITING) + " more wait (" + n(SHARE_WAITING) +
         " of one person's at most), each until a turn is theirs, however long the exports ahead take (at most " +
         n(MAX_WAIT.count() / 60) +
         " minutes): a freed turn goes to whoever in line holds the fewest, the first of them. The last " +
         n(LINE_KEPT) +
         " places in line go only to someone who holds no turn and waits for none, and when the line is full "
         "such a person takes the place of the newest ask of whoever has the most asks in hand beyond their first "
         "(which is refused). A wait whose connection closes leaves the line at once, and an export whose "
         "connection closes while it is written stops. Refused, 503 with \"" + BUSY_WRITING +
         "\" and a Retry-After of when the soonest export being written is likely to end. " + sending_rule() +
         " The files being sent take at most " + n(static_cast<long long>(spool::PER_PERSON_BYTES >> 20)) +
         " MiB of disk for one person and " + n(static_cast<long long>(spool::TOTAL_BYTES >> 20)) +
         " MiB in all, the last " + n(static_cast<long long>(spool::KEPT_BYTES >> 20)) +
         " MiB of it for someone with no other file; an export known by its rows to pass that is refused before "
         "it is written. Past that, 503 with Retry-After: " + n(spool::RETRY_AFTER_SECONDS) + " and \"" +
         spool::SHARE_BUSY + "\" (the person's) or \"" + spool::BUSY + "\"; a full disk, 507. " + floor_rule();
}

std::string described_sending() { return "Sent from the file on disk. " + sending_rule() + " " + floor_rule(); }

Turns::Stats stats() { return producers().stats(); }
long long given_up() { return producers().given_up(); }
Turns::Stats sending_stats() { return sending().stats(); }
void reset_stats_for_testing() {
  producers().reset_stats();
  sending().reset_stats();
}

}  // namespace corvance::api::heavy_answers
