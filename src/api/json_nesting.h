#pragma once
// The nesting check, as the API layer names it.
#include "core/json_nesting.h"

namespace corvance::api {
using corvance::nesting_past;
}  // namespace corvance::api
