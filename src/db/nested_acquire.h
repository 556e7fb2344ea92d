#pragma once
// The pool reports a thread that asks for a connection while it holds one
// (CORVANCE_NESTED_ACQUIRE=abort stops the process there, as every test
// run does). A thread that holds one and waits for another can wait for
// ever once a rush holds every connection that way.
namespace corvance::db::pool {

// While one lives, the calling thread may ask for a connection while it
// holds one without that being reported. For tests that hold a row lock or
// a transaction open on purpose while they look at the database beside it;
// product code never needs it.
class NestedAllowed {
 public:
  NestedAllowed();
  ~NestedAllowed();
  NestedAllowed(const NestedAllowed&) = delete;
  NestedAllowed& operator=(const NestedAllowed&) = delete;
};

}  // namespace corvance::db::pool
