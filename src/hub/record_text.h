#pragma once
// A store's published record as the database prints it (a jsonb value's
// text, in which no object repeats a key), printed again as the console's
// answers print JSON (api::dump_json: compact, numbers as a double or a
// whole number reads), one value at a time and never built as a document:
// a record of a megabyte then costs its text and what it prints, not the
// tens of megabytes a parsed value of many small members takes.
//
// What it prints is what stored_json() reads and dump_json() prints of the
// same text; where stored_json() reads null (nested past kMaxJsonDepth, a
// number past what a double holds) it prints nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvance::hub_console {

// The record's members but those named in `own`, each as `,"key":value`,
// in the record's order: what add_store_fields() adds to an answer whose
// own members are `own`. Empty when the record is an object with no other
// member; nullopt when it is no object or can't be read.
std::optional<std::string> store_members(std::string_view text, const std::vector<std::string_view>& own);

// One value printed compact; nullopt when it can't be read.
std::optional<std::string> compact_json(std::string_view text);

}  // namespace corvance::hub_console
