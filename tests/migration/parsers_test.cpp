// The cell parsers, on tables of cells and what they must give.
#include <gtest/gtest.h>

#include "integrations/migration/importer.h"

namespace corvance::importer {
namespace {

// A parser's answer as one comparable text: "null", the value, or
// "error: <message>".
std::string run(Parser p, const Cell& cell) {
  try {
    Value v = p(cell);
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) return "null";
          else if constexpr (std::is_same_v<T, std::string>) return x;
          else if constexpr (std::is_same_v<T, long long>) return std::to_string(x);
          else if constexpr (std::is_same_v<T, Decimal>) return x.to_string();
          else if constexpr (std::is_same_v<T, Timestamp>) return to_iso(x);
          else return std::string(to_string(x));
        },
        v);
  } catch (const ValueError& e) {
    return std::string("error: ") + e.what();
  }
}

struct Case {
  Parser parser;
  const char* cell;
  const char* expected;
};

TEST(Parsers, BlankCellsGiveNullFromEveryParser) {
  const Parser all[] = {parse_str,    parse_state,    parse_zip,       parse_phone,
                        parse_quantity, parse_decimal, parse_purity,   parse_date,
                        parse_category, parse_condition, parse_id_type};
  for (Parser p : all) {
    for (const Cell& c : {Cell(), Cell(""), Cell("   "), Cell("\xC2\xA0"), Cell("\t\n")})
      EXPECT_EQ(run(p, c), "null") << (c ? quote_cell(*c) : "nullopt");
  }
}

TEST(Parsers, TextPhoneStateZip) {
  const Case cases[] = {
      {parse_str, "  Mary  Ann ", "Mary  Ann"},
      {parse_phone, "555 123 4567", "(555) 123-4567"},
      {parse_phone, "555.123.4567", "(555) 123-4567"},
      {parse_phone, "1-555-123-4567", "(555) 123-4567"},
      {parse_phone, "+1 (555) 123-4567", "(555) 123-4567"},
      {parse_phone, "555-1234", "555-1234"},
      {parse_phone, "2-555-123-4567", "2-555-123-4567"},
      {parse_phone, " 555-1234 x12 ", "555-1234 x12"},
      // Decimal digits of any script count as their values.
      {parse_phone, "\u0665\u0665\u0665\u0661\u0662\u0663\u0664\u0665\u0666\u0667", "(555) 123-4567"},
      {parse_phone, "+\u0967 \u096B\u096B\u096B 123 4567", "(555) 123-4567"},
      {parse_phone, "\uFF15\uFF15\uFF15-\uFF11\uFF12\uFF13\uFF14", "\uFF15\uFF15\uFF15-\uFF11\uFF12\uFF13\uFF14"},
      // A superscript two is a digit form, no decimal digit.
      {parse_phone, "555 123 456\u00B2", "555 123 456\u00B2"},
      {parse_state, "mi", "MI"},
      {parse_state, "Michigan", "MI"},
      {parse_state, "new york", "NE"},
      {parse_state, "N.Y.", "N."},
      {parse_state, "x", "X"},
      {parse_state, "\xC3\x9F" "x", "SS"},  // full upper-casing: ß is SS
      {parse_zip, "48103-1234-99", "48103-1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.parser, c.cell), c.expected) << c.cell;
}

TEST(Parsers, NumbersQuantitiesAndPurity) {
  const Case cases[] = {
      {parse_quantity, "1,200", "1200"},
      {parse_quantity, "12.0", "12"},
      {parse_quantity, "1.200", "1"},
      {parse_quantity, "0", "1"},
      {parse_quantity, "0.4", "1"},
      {parse_quantity, "2.9", "2"},
      {parse_quantity, "-0.5", "1"},
      {parse_quantity, "1.2e3", "1200"},
      {parse_quantity, "-1", "error: negative quantity: '-1'"},
      {parse_quantity, "3 units", "error: not a quantity: '3 units'"},
      {parse_quantity, "inf", "error: not a quantity: 'inf'"},
      {parse_quantity, "nan", "error: not a quantity: 'nan'"},
      {parse_quantity, " abc", "error: not a quantity: ' abc'"},
      {parse_decimal, "$1,234.50", "1234.50"},
      {parse_decimal, "$ 1 000", "1000"},
      {parse_decimal, "-", "null"},
      {parse_decimal, " $ - ", "null"},
      {parse_decimal, "$.", "null"},
      {parse_decimal, "$", "error: not a number: '$'"},
      {parse_decimal, "(12.50)", "error: not a number: '(12.50)'"},
      {parse_decimal, "12.50-", "error: not a number: '12.50-'"},
      {parse_decimal, "-12.50", "-12.50"},
      {parse_decimal, "12,50", "1250"},
      {parse_decimal, "1e3", "1E+3"},
      {parse_decimal, "\xE2\x82\xAC" "12", "error: not a number: '\xE2\x82\xAC" "12'"},
      {parse_decimal, "Infinity", "error: not a number: 'Infinity'"},
      {parse_purity, "14K", "0.585"},
      {parse_purity, "14kt", "0.585"},
      {parse_purity, "14 k", "0.585"},
      {parse_purity, "18kt", "0.750"},
      {parse_purity, "18 KT", "0.750"},
      {parse_purity, "24", "0.999"},
      {parse_purity, "22.0", "0.916"},
      {parse_purity, "21", "0.8750"},
      {parse_purity, "23", "0.9583"},
      {parse_purity, "14.5", "0.6042"},
      {parse_purity, "12", "0.5000"},
      {parse_purity, "0.925", "0.925"},
      {parse_purity, ".925", "0.925"},
      {parse_purity, "925", "0.9250"},
      {parse_purity, "585", "0.5850"},
      {parse_purity, "1", "1"},
      {parse_purity, "1K", "1"},
      {parse_purity, "1000", "1.0000"},
      {parse_purity, "k", "null"},
      {parse_purity, "1001",
       "error: purity out of range (expected fineness, karat, or parts-per-thousand): '1001'"},
      {parse_purity, "-14k", "error: negative purity: '-14k'"},
      {parse_purity, "14KP", "error: not a number: '14KP'"},
      {parse_purity, "abc kt", "error: not a number: 'abc'"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.parser, c.cell), c.expected) << c.cell;
}

TEST(Parsers, DatesReadMonthFirstInTheirLayouts) {
  const Case cases[] = {
      {parse_date, "2020-01-05", "2020-01-05T00:00:00"},
      {parse_date, "2020/1/5", "2020-01-05T00:00:00"},
      {parse_date, "1/5/2020", "2020-01-05T00:00:00"},
      {parse_date, "01-05-2020", "2020-01-05T00:00:00"},
      {parse_date, "1/5/20", "2020-01-05T00:00:00"},
      {parse_date, "05-Jan-2020", "2020-01-05T00:00:00"},
      {parse_date, "5 jan 2020", "2020-01-05T00:00:00"},
      {parse_date, "5  JAN\t2020", "2020-01-05T00:00:00"},
      {parse_date, "Jan 5, 2020", "2020-01-05T00:00:00"},
      {parse_date, "January 5, 2020", "2020-01-05T00:00:00"},
      {parse_date, "1/5/65", "2065-01-05T00:00:00"},
      {parse_date, "1/5/69", "1969-01-05T00:00:00"},
      {parse_date, "05/06/2020", "2020-05-06T00:00:00"},
      {parse_date, "2020-01-05 14:30", "2020-01-05T14:30:00"},
      {parse_date, "2020-01-05 14:30:09", "2020-01-05T14:30:09"},
      {parse_date, "1/5/2020 2:30 PM", "2020-01-05T14:30:00"},
      {parse_date, "1/5/2020 12:15 am", "2020-01-05T00:15:00"},
      {parse_date, "1/5/2020 12:15 PM", "2020-01-05T12:15:00"},
      {parse_date, "2/29/2024", "2024-02-29T00:00:00"},
      {parse_date, "13/05/2020", "error: unrecognized date: '13/05/2020'"},
      {parse_date, "2020-02-30", "error: unrecognized date: '2020-02-30'"},
      {parse_date, "2/29/2023", "error: unrecognized date: '2/29/2023'"},
      {parse_date, "2020-01-05T14:30:00", "error: unrecognized date: '2020-01-05T14:30:00'"},
      {parse_date, "5 January 2020", "error: unrecognized date: '5 January 2020'"},
      {parse_date, "1/5/2020 13:15 PM", "error: unrecognized date: '1/5/2020 13:15 PM'"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.parser, c.cell), c.expected) << c.cell;
}

TEST(Parsers, EnumerationsTryMembersThenWholeAliasesThenContainedAliases) {
  const Case cases[] = {
      {parse_category, "Jewelry", "jewelry"},
      {parse_category, "JEWELRY", "jewelry"},
      {parse_category, "Musical Instruments", "musical_instruments"},
      {parse_category, "Flat screen TV", "electronics"},
      {parse_category, "Gold coin", "jewelry"},
      {parse_category, "String instrument", "jewelry"},
      {parse_category, "Ring Light", "jewelry"},
      {parse_category, "Furniture",
       "error: unknown value 'Furniture' (expected one of: jewelry, electronics, tools, firearms, "
       "musical_instruments, coins, watches, other)"},
      {parse_condition, "Mint", "excellent"},
      {parse_condition, "Open Box", "open_box"},
      {parse_condition, "New", "new"},
      {parse_condition, "Brand new", "excellent"},
      {parse_condition, "Like new", "excellent"},
      {parse_condition, "Good - used", "fair"},
      {parse_condition, "very good", "very_good"},
      {parse_condition, "meh",
       "error: unknown value 'meh' (expected one of: poor, fair, good, very_good, excellent, open_box, new)"},
      {parse_id_type, "DL", "drivers_license"},
      {parse_id_type, "ID", "state_id"},
      {parse_id_type, "Student ID", "state_id"},
      {parse_id_type, "militarly", "military_id"},
      {parse_id_type, "Driver's License", "drivers_license"},
      {parse_category, "O'Neil",
       "error: unknown value \"O'Neil\" (expected one of: jewelry, electronics, tools, firearms, "
       "musical_instruments, coins, watches, other)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.parser, c.cell), c.expected) << c.cell;
}

TEST(Parsers, QuotedFormEscapesLikeAStringLiteral) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "'abc'"},
      {"O'Neil", "\"O'Neil\""},
      {"say \"hi\" it's", "'say \"hi\" it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\there\n", "'tab\\there\\n'"},
      {"\xC2\xA0x", "'\\xa0x'"},
      {"\xE2\x80\xA8", "'\\u2028'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"\x01", "'\\x01'"},
      // Format characters, whatever table they would be missing from, by
      // their general category: U+0600, U+061C, U+1D173, U+E0001, U+00AD.
      {"\xD8\x80" "1", "'\\u06001'"},
      {"a\xD8\x9C" "b", "'a\\u061cb'"},
      {"\xF0\x9D\x85\xB3", "'\\U0001d173'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
      {"\xC2\xAD", "'\\xad'"},
      // A space other than the blank, a paragraph separator: U+2003, U+2029.
      {"\xE2\x80\x83", "'\\u2003'"},
      {"\xE2\x80\xA9", "'\\u2029'"},
      // Private use, like everything that is no control, format character,
      // separator or space, stands: U+E000, U+F0000, U+10FFFD.
      {"\xEE\x80\x80", "'\xEE\x80\x80'"},
      {"\xF3\xB0\x80\x80", "'\xF3\xB0\x80\x80'"},
      {"\xF4\x8F\xBF\xBD", "'\xF4\x8F\xBF\xBD'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_cell(in), out) << in;
}

TEST(Keys, NormalisedForms) {
  EXPECT_EQ(_norm("Driver's License"), "driverslicense");
  EXPECT_EQ(_norm("drivers_license"), "driverslicense");
  EXPECT_EQ(_norm("Caf\xC3\xA9 #1"), "caf1");
  EXPECT_EQ(_norm("#"), "");
  EXPECT_EQ(_k_phone("+1 (555) 123-4567"), "5551234567");
  EXPECT_EQ(_k_phone("555.123.4567"), "5551234567");
  EXPECT_EQ(_k_phone("123-4567"), "1234567");
  EXPECT_EQ(_k_phone("\u06F1 \u06F5\u06F5\u06F5 \u06F1\u06F2\u06F3 \u06F4\u06F5\u06F6\u06F7"), "5551234567");
  EXPECT_EQ(_k_phone("\U0001D7D3\U0001D7D3\U0001D7D3-0000"), "5550000");
  EXPECT_EQ(_k_code("d12 345-678"), "D12345678");
  EXPECT_EQ(_k_text("12 Main St., Apt 4"), "12mainstapt4");
  EXPECT_EQ(_k_name("  Mary   Ann "), "mary ann");
  EXPECT_EQ(_k_ref("  a-17 "), "A-17");
  EXPECT_EQ(_k_ref(std::nullopt), "");
  EXPECT_EQ(_k_date(parse_timestamp("1980-03-03T14:05:00")),
            std::optional<Date>(std::chrono::year{1980} / 3 / 3));
}

}  // namespace
}  // namespace corvance::importer
