// The licence barcode payload parser.
#include <gtest/gtest.h>

#include "integrations/id_scan/aamva.h"

namespace corvance {
namespace {

using aamva::looks_like_aamva;
using aamva::parse_aamva;

// A realistic payload: header, subfile directory, DL subfile.
const std::string kLicence =
    "@\n\x1e\rANSI 636032080002DL00410288ZM03290015DL"
    "DAQD123-456-789\n"
    "DCSSMITH-JONES\n"
    "DACJOHN\n"
    "DADMICHAEL\n"
    "DBB01311990\n"
    "DBA01312030\n"
    "DAG123 1ST AVE\n"
    "DAHAPT 4\n"
    "DAILANSING\n"
    "DAJmi\n"
    "DAK489120000  \n"
    "DCGUSA\n"
    "DBC1\n"
    "DAU070 in\r";

TEST(Aamva, SniffTellsScansFromStrayTyping) {
  struct Case {
    std::string raw;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"hello", false},
      {"  \n@ANSI", true},
      {"xx ANSI 6360", true},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx ANSI 6360", false},  // only near the start
      {"daqd123", true},                              // DAQ anywhere, any case
      {"nothing to see", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_aamva(c.raw), c.expect) << c.raw;
}

TEST(Aamva, ParsesAFullLicence) {
  const auto p = parse_aamva(kLicence);
  std::vector<std::pair<std::string, std::string>> expect = {
      {"last_name", "Smith-Jones"}, {"first_name", "John"},  {"date_of_birth", "1990-01-31"},
      {"id_number", "D123-456-789"}, {"id_type", "drivers_license"},
      {"address", "123 1St Ave Apt 4"}, {"city", "Lansing"}, {"state", "MI"},
      {"id_state", "MI"},            {"zip_code", "48912"}};
  EXPECT_EQ(p.fields, expect);
  EXPECT_EQ(p.matched, 14);  // the codes only counted included
}

TEST(Aamva, NothingToReadGivesNoFields) {
  EXPECT_EQ(parse_aamva("").matched, 0);
  EXPECT_TRUE(parse_aamva("hello").fields.empty());
  // Lower-case codes pass the sniff but match nothing.
  EXPECT_EQ(parse_aamva("daqd123\ndcssmith").matched, 0);
  const auto counted = parse_aamva("DBA01012030\nDBC1\n");
  EXPECT_EQ(counted.matched, 2);
  EXPECT_TRUE(counted.fields.empty());
}

TEST(Aamva, FirstOccurrenceOfACodeWins) {
  // An empty first DAH hides a later one; a code inside a value is value.
  const auto p = parse_aamva("DAG1 MAIN ST\nDAH\nDAHSUITE 9\nDCSDOEDACJANE\n");
  EXPECT_EQ(*p.get("address"), "1 Main St");
  EXPECT_EQ(*p.get("last_name"), "Doedacjane");
  EXPECT_EQ(p.get("first_name"), nullptr);
}

TEST(Aamva, FieldRules) {
  struct Case {
    std::string payload;
    std::string key;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      // names: only all-capital values are title-cased
      {"DCSMcDonald\n", "last_name", "McDonald"},
      {"DCSMCDONALD\n", "last_name", "Mcdonald"},
      {"DCSO'BRIEN\n", "last_name", "O'Brien"},
      // first name: DAC, else the first word of DCT
      {"DACNONE\nDCTJOHN MICHAEL\n", "first_name", "John"},
      {"DACunavl\nDCTJOHN, MICHAEL\n", "first_name", "John"},
      {"DACUnknown\nDCTJOHN,MICHAEL\n", "first_name", "John,Michael"},
      {"DCT , , \n", "first_name", std::nullopt},
      // dates: US order first, Canadian when DCG says so, else the other order
      {"DBB01311990\n", "date_of_birth", "1990-01-31"},
      {"DBB19900131\nDCGcan\n", "date_of_birth", "1990-01-31"},
      {"DBB19900131\n", "date_of_birth", "1990-01-31"},
      {"DBB02301990\n", "date_of_birth", std::nullopt},
      {"DBB1990-01-31\n", "date_of_birth", std::nullopt},
      {"DBB013119901\n", "date_of_birth", "1990-01-31"},
      {"DBB02292001\n", "date_of_birth", std::nullopt},
      // ZIP codes
      {"DAK941031234\n", "zip_code", "94103-1234"},
      {"DAK94103-1234\n", "zip_code", "94103-1234"},
      {"DAK941030000  \n", "zip_code", "94103"},
      {"DAK94103\n", "zip_code", "94103"},
      {"DAK1234\n", "zip_code", "1234"},
      {"DAK12345000000\n", "zip_code", "12345-0000"},
      {"DAK-\n", "zip_code", std::nullopt},
      // state: two characters, upper case
      {"DAJny\n", "state", "NY"},
      {"DAJONTARIO\n", "id_state", "ON"},
      // address needs its first line
      {"DAHAPT 4\n", "address", std::nullopt},
      // an ID card's number still gives the licence type
      {"DLDAQ  X99 \n", "id_number", "X99"},
      {"DLDAQX99\n", "id_type", "drivers_license"},
  };
  for (const auto& c : cases) {
    const auto p = parse_aamva(c.payload);
    const std::string* got = p.get(c.key);
    if (c.expect) {
      ASSERT_NE(got, nullptr) << c.payload;
      EXPECT_EQ(*got, *c.expect) << c.payload;
    } else {
      EXPECT_EQ(got, nullptr) << c.payload << " gave " << *got;
    }
  }
}

}  // namespace
}  // namespace corvance
