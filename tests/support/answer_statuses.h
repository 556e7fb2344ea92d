#pragma once
// Every answer the test client receives from the shop's or the Hub's
// application is noted (method, path, status); when the test process ends,
// each status must be one the API description names for its operation (by
// its own code: `default` covers only 500), or the process fails. Answers
// to paths or methods no operation serves (the dispatcher's 404 and 405),
// to HEAD and OPTIONS, and from test-made applications are not checked.
// CORVANCE_ANSWER_STATUSES=off turns it off.
#include <string>
#include <tuple>
#include <vector>

#include "api/app.h"

namespace corvance::testing {

// (description: "shop", "hub" or "relay origin"; method; path; status)
using NotedAnswer = std::tuple<std::string, std::string, std::string, int>;
// The answers whose status the description doesn't give for their
// operation, one line each (what the check at exit reports).
std::vector<std::string> undescribed(const std::vector<NotedAnswer>& answers);

// `detail`: the error answer's detail, when it has one.
void note_answer(const api::App& app, const std::string& method, const std::string& target, int status,
                 const std::string& detail);

}  // namespace corvance::testing
