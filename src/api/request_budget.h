#pragma once
// What requests hold in memory while they are handled, bounded once for the
// whole process: a request's body, what its handler reads from the database
// (a photo, a document, an item's photos) and what its parsing builds
// (rows, documents, JSON values). The transport reserves what the body holds
// as it arrives (what has come, and the buffer it is read into), and once
// it is whole what its handling holds beside it (Admission::body_cost),
// before the handler runs; a handler reserves what it will read or build
// beyond that through hold_more(), before it takes it. Everything one
// request reserved is given back when its handler is done.
//
// A place is given to a sender the head makes known (a signed-in employee,
// a store, the Hub's console); a sender it does not (open routes, sign-in
// attempts, pairing) draws on a small room of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvance::api {

struct Request;

namespace request_budget {

// Who a request's place is for, as far as its head tells.
struct Sender {
  // The person or peer the head proves ("employee:<id>", "node:<id>",
  // "console"); empty for a sender the head does not make known.
  std::string person;
  // The client's address (strangers are capped per address).
  std::string address;
};

inline Sender known_sender(std::string person) {
  Sender s;
  s.person = std::move(person);
  return s;
}
// What a stranger is counted by: an IPv6 address by its /64, the prefix one
// subscriber is given (a sender there has more addresses than it could ever
// use), written as the prefix ("2001:db8:1:2::/64"); an IPv4 address, also
// IPv4-mapped, whole. Text that is no address stands as it is.
std::string address_key(std::string_view address);
inline Sender stranger_at(std::string_view address) {
  Sender s;
  s.address = address_key(address);
  return s;
}

}  // namespace request_budget

// Reserves `bytes` more for the request being handled, until its handler is
// done; throws HttpError 503 with Retry-After when the budget can't give
// them now. A request served without the transport (in-process) has nothing
// to count and always gets them.
void hold_more(const Request& req, std::uint64_t bytes);
// The same, answering whether they were given instead of throwing.
bool try_hold_more(const Request& req, std::uint64_t bytes);

}  // namespace corvance::api
