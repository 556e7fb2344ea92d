#pragma once
// The route sweep's tables: every route of the shop's application and of
// the Hub's, each with the input that costs its handler the most (the
// largest body of the costliest shape, or the largest stored data it reads
// or answers), or, for a route that takes no body and answers nothing
// stored, the plain reason it is not flooded. The tests hold each table to
// the application's own route list, so a route added without its worst
// input fails them.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvance::testing::sweep {

// What a flood of a route sends.
enum class Send {
  skip,        // not flooded: `what` says why
  json_worst,  // a JSON list of empty texts filling the route's body cap: the
               // shape that parses into the most memory for its size
  json,        // `what`: a JSON body as the route's own callers send it
  form,        // a multipart form: `form` below
  read,        // no body; `what`: the query, on the large stored data
  sealed,      // the Hub's signed calls: a store's push, signed and sealed
};

// The large stored data a route reads, made once per shard and shared by
// the routes of the shard that read it.
enum class Stored {
  none,
  year,       // a year of a busy shop's rows
  photos,     // an item with ten photos of 10 MiB
  documents,  // a customer with ten ID documents of 10 MiB
};

struct FormInput {
  std::vector<std::pair<std::string, std::string>> fields{};  // text parts
  std::string file_field{}, file_type{};
  std::size_t file_bytes = 0;  // 0: the route's whole body cap, less the form's own
  // The file's bytes (noise when unset).
  std::function<std::string(std::size_t bytes)> file{};
};

struct Row {
  std::string method{}, path{};  // as the application's route list writes them
  Send send = Send::skip;
  Stored stored = Stored::none;
  std::string what{};  // the reason, the JSON body or the query (see Send)
  FormInput form{};
  // The path as sent, when the route's own template can't say which row it
  // names (two parameters of one name in different areas); ${name} is
  // replaced by the shard's id of that name, as in `what`.
  std::string target{};
};

// "METHOD path" of each row.
std::string key(const std::string& method, const std::string& path);

std::vector<Row> shop_table();
std::vector<Row> hub_table();

// The application's route list (from its API description), "METHOD path"
// with integer parameters written {name:int}, as the route tables write
// them.
std::vector<std::string> listed_routes(const std::string& openapi_json);

// The routes a table leaves out and the rows that name no route: both
// empty when the table and the route list agree.
struct Mismatch {
  std::vector<std::string> unlisted, stale, twice;
};
Mismatch compare(const std::vector<Row>& table, const std::vector<std::string>& routes);
// Fails the running test, naming each, where `table` and the routes of
// `openapi_json` disagree.
void expect_table_names_every_route_once(const std::vector<Row>& table, const std::string& openapi_json);

// The shards the shop's rows are flooded in: each a ctest case with a
// server of its own. Rows reading the same stored data share one shard,
// so the data is made once; bodies are spread over the rest.
inline constexpr int kBodyShards = 4;
std::string shard_of(const Row& row, std::size_t index);
std::vector<std::string> shop_shards();

// The day `back` days before the day the sweep runs (after it, for a
// negative `back`), a local date as the date filters write it: the stored
// data is dated from the day it is made.
std::string day_back(int back);

// `text` with every ${name} replaced by ids.at(name).
std::string fill(std::string text, const std::map<std::string, std::string>& ids);
// The path a row's flood sends (its target, or its template with each
// parameter replaced by the id of that name), query included.
std::string target_of(const Row& row, const std::map<std::string, std::string>& ids);

}  // namespace corvance::testing::sweep
