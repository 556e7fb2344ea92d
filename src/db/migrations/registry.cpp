/*
 * Gathers the schema revisions into one list of pointers, each to an object that a rev_ function
 * hands out by reference. The list owns nothing, so those objects must outlive it.
 */
#include "db/migrations/revisions.h"

namespace corvance::migrations {

// The entries are sorted by id, which is not to be read as the order of upgrading. A new revision
// is missing from the result until it is added here.
std::vector<const Revision*> all_revisions() {
  return {
      &rev_0328afe77c4c(), &rev_9f8e7d6c5b4a(), &rev_a1b2c3d4e5f6(), &rev_a1b2c3d4e5f7(),
      &rev_a1c2e3f40512(), &rev_a4b5c6d7e8f9(), &rev_a5b6c7d8e9f0(), &rev_a7b8c9d0e1f2(),
      &rev_a7c8e2f45b91(), &rev_a9b0c1d2e3f4(), &rev_b0c1d2e3f4a5(), &rev_b1c2d3e4f5a6(),
      &rev_b2c3d4e5f6a7(), &rev_b2c3d4e5f6a8(), &rev_b2d3f6a71c34(), &rev_b5c6d7e8f9a0(),
      &rev_b6c7d8e9f0a1(), &rev_b8d9f3a26c50(), &rev_c1d2e3f4a5b6(), &rev_c3d4e5f6a7b8(),
      &rev_c3e4a7b92d56(), &rev_c5d6e7f8a9b0(), &rev_c6d7e8f9a0b1(), &rev_c7d8e9f0a1b2(),
      &rev_c9e0a4b37d61(), &rev_d0f1a5c48e72(), &rev_d2e3f4a5b6c7(), &rev_d4e5f6a7b8c9(),
      &rev_d4f5b8c1e623(), &rev_d7e8f9a0b1c2(), &rev_e2f3a4b5c6d7(), &rev_e3f4a5b6c7d8(),
      &rev_e5a6c9d20f47(), &rev_e5f6a7b8c9d0(), &rev_e7f8a9b0c1d2(), &rev_f3a4b5c6d7e8(),
      &rev_f4a5b6c7d8e9(), &rev_f6a7b8c9d0e1(), &rev_f6b7d1e34a89(), &rev_f8a9b0c1d2e3(),
      &rev_fbfb09eeb1af(),
  };
}

}  // namespace corvance::migrations
