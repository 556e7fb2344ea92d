#pragma once
// The environment handed to a child program: only what locates programs,
// files and the locale, never this process's database URLs or other
// secrets; what the child itself needs comes in `extra` ("NAME=value").
#include <string>
#include <vector>

namespace corvance::child_env {

std::vector<std::string> minimal(const std::vector<std::string>& extra = {});

}  // namespace corvance::child_env
