// Folder keys: canonically equivalent texts give one key (the Unicode
// normalisation tests), the whole-string lower case with its final sigma,
// and the prefix test against a list of keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/plugins/prefs/folder_keys.h"

namespace zuvo::agent {
namespace {

using prefs::frontmatter_folder;
using prefs::normalize_folder_list;
using prefs::normalize_folder_prefix;
using prefs::note_folder_from_frontmatter;
using prefs::path_in_any_folder;

// Turns one column of the Unicode data, hex code points parted by spaces, into UTF-8, so "0041
// 00E9" becomes 41 c3 a9. An empty field gives an empty string, and stoul throws on a token that
// does not start as a number.
std::string utf8_of_hex_list(const std::string& field) {
  std::string out;
  std::istringstream in(field);
  std::string hex;
  while (in >> hex) {
    const auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      // For 0xE9 the top bits are 3, giving c3, and the low six bits are 0x29, giving a9.
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Every line c1;c2;c3;c4;c5: c1, c2 and c3 are canonically equivalent (and
// so are c4 and c5), so each group must give one folder key.
TEST(AgentFolderKeys, CanonicalEquivalentsShareAKey) {
  const char* path = "/usr/share/unicode/NormalizationTest.txt.bz2";
  // A machine without the data file reports a skip, not a failure.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no unicode-data";
  FILE* p = popen((std::string("bzcat ") + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string data;
  char buf[1 << 16];
  while (size_t n = fread(buf, 1, sizeof buf, p)) data.append(buf, n);
  // popen succeeds even when the shell can't run bzcat, so a missing or failing tool shows only in
  // this exit status. It is checked before the data is used, as a cut-off read would test fewer
  // lines.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(data);
  std::string line;
  size_t checked = 0, failures = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    std::vector<std::string> cols;
    std::istringstream fields(line);
    std::string f;
    while (cols.size() < 5 && std::getline(fields, f, ';')) cols.push_back(utf8_of_hex_list(f));
    // Reading stops after five columns, so the remark that follows them on a line is never parsed
    // as hex. A shorter line is passed over and not counted.
    if (cols.size() < 5) continue;
    // The X keeps the input from being empty or starting with a slash. Slashes alone give an empty
    // key, and the back() call below is undefined on an empty string.
    const std::string k2 = normalize_folder_prefix("X" + cols[1]);
    const std::string k4 = normalize_folder_prefix("X" + cols[3]);
    const bool ok = normalize_folder_prefix("X" + cols[0]) == k2 && normalize_folder_prefix("X" + cols[2]) == k2 &&
                    normalize_folder_prefix("X" + cols[4]) == k4 && k2.back() == '/';
    // The count goes up for every failing line, since it is raised before the comparison with 5,
    // but only the first five lines are printed.
    if (!ok && ++failures <= 5) ADD_FAILURE() << line;
    ++checked;
  }
  // Without this floor, data that parsed to nothing would pass with zero failures.
  EXPECT_GT(checked, 10000u);
  EXPECT_EQ(failures, 0u);
}

// Outer slashes are dropped and one slash ends a key, unless nothing is left, which gives the
// empty key. Spaces, backslashes and dots are kept as ordinary characters. A decomposed e plus
// accent and a capital É both end as c3 a9.
TEST(AgentFolderKeys, KeysOfFolderTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Journal", "journal/"},
      {"/journal//", "journal/"},
      {"Projects/Q1 Plans/", "projects/q1 plans/"},
      {"", ""},
      {"///", ""},
      {" Journal", " journal/"},
      {"JOURNAL/Daily", "journal/daily/"},
      {"journal/daily/", "journal/daily/"},
      {"Cafe\xcc\x81", "caf\xc3\xa9/"},
      {"CAF\xc3\x89", "caf\xc3\xa9/"},
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82/"},  // final sigma
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3/\xce\xa3\xce\x91",
       "\xce\xbf\xce\xb4\xce\xbf\xcf\x82/\xcf\x83\xce\xb1/"},  // the sigma before a slash ends its word
      {"\xce\xa3", "\xcf\x83/"},                                // alone it is not final
      {"\xc4\xb0", "i\xcc\x87/"},                               // İ lowers to two characters
      {"a\\b", "a\\b/"},
      {"./..", "./../"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_folder_prefix(c.in), c.want) << c.in;
  // Empty keys stay in their places, so four folders give four keys and positions still match the
  // input.
  EXPECT_EQ(normalize_folder_list({"Journal", "", "/", "A/B"}),
            (std::vector<std::string>{"journal/", "", "", "a/b/"}));
}

// The slash that ends a key makes the match stop at a folder boundary: "Journals" agrees with
// "journal/" up to the l, then has an s where the key has its slash. The folder itself counts as
// inside.
TEST(AgentFolderKeys, InsideAnyFolder) {
  const std::vector<std::string> journal{"journal/"};
  EXPECT_TRUE(path_in_any_folder("Journal/2024", journal));
  EXPECT_TRUE(path_in_any_folder("journal", journal));
  EXPECT_FALSE(path_in_any_folder("Journals", journal));
  EXPECT_FALSE(path_in_any_folder("", journal));
  // The empty key stands for the root and takes in every path, even the empty one, which lies in
  // no named folder.
  EXPECT_TRUE(path_in_any_folder("Journal", {""}));
  EXPECT_TRUE(path_in_any_folder("", {""}));
  EXPECT_TRUE(path_in_any_folder("x/y", {"", "a/", "x/"}));
}

// The folder line counts only inside a block fenced at the very start of the note. After the
// closing fence, or with no fence, it is body text and the result is empty. Quotes around a value
// are removed before the key is made.
TEST(AgentFolderKeys, NoteFolders) {
  EXPECT_EQ(note_folder_from_frontmatter("---\ntitle: a\nfolder: Work/Q1\n---\nb"), "work/q1/");
  EXPECT_EQ(note_folder_from_frontmatter("---\nfolder: \"yes\"\n---\n"), "yes/");
  EXPECT_EQ(note_folder_from_frontmatter("---\ntitle: a\n---\nfolder: x"), "");
  EXPECT_EQ(note_folder_from_frontmatter("folder: x\n"), "");
  EXPECT_EQ(note_folder_from_frontmatter(""), "");
  // This function takes the text between the fences and returns the folder as written, not as a
  // key. A missing line gives a result that tests false, where the note-level function gives an
  // empty string.
  EXPECT_EQ(frontmatter_folder("title: a\nfolder: x\n"), "x");
  EXPECT_FALSE(frontmatter_folder("title: a\n"));
}

}  // namespace
}  // namespace zuvo::agent
