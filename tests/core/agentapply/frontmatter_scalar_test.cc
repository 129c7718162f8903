// The frontmatter value renderer: which values are quoted or refused, and a
// YAML reader reading every rendered value back as the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/notes/frontmatter.h"

namespace zuvo::notes {
namespace {

// A value and whether its rendered form must carry double quotes. Two tests share the table: one
// checks the form, the other has a YAML reader check the meaning. Every entry must be a value the
// renderer accepts, because the second test dereferences the result unchecked; refused values
// belong in the refusal test.
struct Case {
  const char* in;
  bool quoted;
};

// Quoted: typed scalars, indicators, comments, mapping keys; plain: the rest.
const std::vector<Case> kCases = {
    {"yes", true},          {"on", true},          {"0x1F", true},       {"0b101", true},
    {"1_000", true},        {"1:30", true},        {"Q1:", true},        {"2024-01-05", true},
    {".inf", true},         {"-.inf", true},       {"+.INF", true},      {"NaN", true},
    {"Off", true},          {"NULL", true},        {"~", true},          {"", true},
    {"12", true},           {"+12", true},         {"-3.5", true},       {"1.", true},
    {".5", true},           {"1e5", true},         {"2E-3", true},       {"0o17", true},
    {"0x", false},          {"0b2", false},        {"190:20:30", true},  {"1:20.5", true},
    {"2024-1-5 x", true},   {"2024-01-05T10:00", true},                  {"a: b", true},
    {"#tag", true},         {"a #b", true},        {"- a", true},        {"?x", true},
    {":x", true},           {"[x]", true},         {"{x}", true},        {"&a", true},
    {"*a", true},           {"!a", true},          {"|a", true},         {">a", true},
    {"%a", true},           {"@a", true},          {"`a", true},         {"'a", true},
    {",a", true},           {"]a", true},          {"}a", true},         {"<<", true},
    {"=", true},            {"Work", false},       {"Projects/Q1 Plans", false},
    {"1e", false},          {"1:70", false},       {"a:b", false},       {"a#b", false},
    {"x-y", false},         {"Café", false},       {"y", false},         {"n", false},
    {"2024-01", false},     {"1.2.3", false},      {"a,b", false},       {"it's", false},
    {"50%", false},         {"e5", false},         {"_", false},         {"Q1", false},
    {"journal/daily", false}, {"ΟΔΟΣ", false},
};

// The expected text just wraps the value in quotes with no escaping, which works because no table
// entry holds a double quote or a backslash. Close pairs mark the borders: 1:30 is a base 60
// number in YAML 1.1 and is quoted, while 1:70 has a part above 59 and stays plain; "a: b" would
// be a mapping, "a:b" is not.
TEST(AgentFrontmatterScalar, QuotesWhatReadsAsOtherThanText) {
  for (const auto& c : kCases) {
    auto r = frontmatter_scalar(c.in);
    // Ends the test on a refusal, since the next line reads the value.
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.quoted ? "\"" + std::string(c.in) + "\"" : std::string(c.in)) << c.in;
  }
}

// Quotes and backslashes would need escapes, and line breaks would split the line. Outer white
// space is refused in its Unicode sense too: the last two values end in a no-break space and begin
// with a line separator.
TEST(AgentFrontmatterScalar, RefusesWhatCannotBeWrittenSafely) {
  for (const char* v : {"a\"b", "a\\b", "a\nb", "a\rb", " lead", "trail ", "\ttab", "x\xc2\xa0", "\xe2\x80\xa8x"})
    EXPECT_FALSE(frontmatter_scalar(v)) << v;
}

// The check goes by shape, not by meaning: 2024-13-99 counts as a date although there is no month
// 13. It is also narrower than the quoting rule, as the empty string is not typed here yet is
// quoted in the table.
TEST(AgentFrontmatterScalar, TypedScalarsAreThoseOfTheReader) {
  for (const char* v : {"true", "FALSE", "-inf", "+inf", "inf", "nan", ".nan", "0", "-0", "1_2", "0xAbC_", "1E+5",
                        "2024-13-99", "9999-9-9t"})
    EXPECT_TRUE(reads_as_typed_scalar(v)) << v;
  for (const char* v : {"", "truthy", "yess", "0b", "0x_g", "1e+", "1ee5", "..5", "-", "+", "2024-01-", "2024/01/05",
                        "2024-01-05x", "x1"})
    EXPECT_FALSE(reads_as_typed_scalar(v)) << v;
}

// Every rendered value, plain or quoted, reads back as the same string.
TEST(AgentFrontmatterScalar, YamlReaderReadsTheValueBack) {
  // The command fails both without python3 and without its yaml module, and either way the test is
  // skipped.
  if (std::system("python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3-yaml";
  // The process id keeps test runs that overlap from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zuvo-yaml-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // One JSON array a line holds the value and its rendered form, as in ["yes","\"yes\""]. The
    // inner block closes the stream, so all lines are on disk before the reader starts.
    std::ofstream f(dir / "cases.jsonl");
    for (const auto& c : kCases) f << nlohmann::json::array({c.in, *frontmatter_scalar(c.in)}).dump() << "\n";
  }
  // Error output joins the pipe, so a Python traceback appears in the failure message.
  const std::string cmd = "python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/core/agentapply/yaml_oracle.py " +
                          (dir / "cases.jsonl").string() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Output is read to its end before this wait, and the directory is removed only once the reader
  // has exited. The exit status carries the verdict on all cases.
  const int rc = pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace zuvo::notes
