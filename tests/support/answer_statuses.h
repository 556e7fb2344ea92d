#pragma once
// Every answer the test client receives from the shop's or the Hub's
// application is noted (method, path, status); when the test process ends,
// each status must be one the API description names for its operation (by
// its own code: `default` covers only 500), or the process fails. Answers
// to paths or methods no operation serves (the dispatcher's 404 and 405),
// to HEAD and OPTIONS, and from test-made applications are not checked.
// CORVANCE_ANSWER_STATUSES=off turns it off.
#include <string>

#include "api/app.h"

namespace corvance::testing {

// `detail`: the error answer's detail, when it has one.
void note_answer(const api::App& app, const std::string& method, const std::string& target, int status,
                 const std::string& detail);

}  // namespace corvance::testing
