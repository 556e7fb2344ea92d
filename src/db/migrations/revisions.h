#pragma once
// The revisions compiled into the executable and the registry that lists
// them. The chain order comes from each revision's parent, not from the
// order of the list.
#include <vector>

#include "db/migrations/revision.h"

namespace corvance::migrations {

const Revision& rev_0328afe77c4c();
const Revision& rev_9f8e7d6c5b4a();
const Revision& rev_a1b2c3d4e5f6();
const Revision& rev_a1b2c3d4e5f7();
const Revision& rev_a1c2e3f40512();
const Revision& rev_a4b5c6d7e8f9();
const Revision& rev_a5b6c7d8e9f0();
const Revision& rev_a7b8c9d0e1f2();
const Revision& rev_a7c8e2f45b91();
const Revision& rev_a9b0c1d2e3f4();
const Revision& rev_b0c1d2e3f4a5();
const Revision& rev_b1c2d3e4f5a6();
const Revision& rev_b2c3d4e5f6a7();
const Revision& rev_b2c3d4e5f6a8();
const Revision& rev_b2d3f6a71c34();
const Revision& rev_b5c6d7e8f9a0();
const Revision& rev_b6c7d8e9f0a1();
const Revision& rev_b8d9f3a26c50();
const Revision& rev_c1d2e3f4a5b6();
const Revision& rev_c3d4e5f6a7b8();
const Revision& rev_c3e4a7b92d56();
const Revision& rev_c5d6e7f8a9b0();
const Revision& rev_c6d7e8f9a0b1();
const Revision& rev_c7d8e9f0a1b2();
const Revision& rev_c9e0a4b37d61();
const Revision& rev_d0f1a5c48e72();
const Revision& rev_d2e3f4a5b6c7();
const Revision& rev_d4e5f6a7b8c9();
const Revision& rev_d4f5b8c1e623();
const Revision& rev_d7e8f9a0b1c2();
const Revision& rev_e2f3a4b5c6d7();
const Revision& rev_e3f4a5b6c7d8();
const Revision& rev_e5a6c9d20f47();
const Revision& rev_e5f6a7b8c9d0();
const Revision& rev_e7f8a9b0c1d2();
const Revision& rev_f3a4b5c6d7e8();
const Revision& rev_f4a5b6c7d8e9();
const Revision& rev_f6a7b8c9d0e1();
const Revision& rev_f6b7d1e34a89();
const Revision& rev_f8a9b0c1d2e3();
const Revision& rev_fbfb09eeb1af();

// Every shipped revision, in no particular order.
std::vector<const Revision*> all_revisions();

}  // namespace corvance::migrations
