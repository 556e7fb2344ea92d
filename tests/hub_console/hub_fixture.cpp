// The Hub's test fixture, shared with tests/hub.
#include "../hub/hub_fixture.cpp"
