// Notes of a given size for the typing runs: a journal of dated days, each
// with a heading, tasks, links, tags and paragraphs, as a person keeps one
// long note; the same shape at any length.
#pragma once

#include <string>

namespace zuvo::window_test {

// A note titled `title` of `lines` lines, about `bytes` bytes in all.
inline std::string journal_note(const std::string& title, int lines, std::size_t bytes) {
  std::string out = "---\ntitle: " + title + "\n---\n";
  // Headings, tasks and blank lines are shorter: the prose lines make it up.
  const std::size_t per_line = bytes / static_cast<std::size_t>(lines) * 11 / 10;
  const std::string words =
      "the berth was moved again and the crew checked the lines twice before the tide turned while "
      "the harbour office wrote down every boat that came in late ";
  for (int i = 0; i < lines - 3; ++i) {
    std::string line;
    switch (i % 20) {
      case 0: line = "## Day " + std::to_string(i / 20 + 1); break;
      case 1: case 19: line = ""; break;
      case 2: line = "- [ ] call the office about [[Mooring plan]] #harbour"; break;
      case 3: line = "- [x] paint the rail, see [[Day " + std::to_string(i / 20) + "]] #boat"; break;
      case 10: line = ""; break;
      default: line = "Note " + std::to_string(i) + ": **the berth** " + words.substr(i % 40, per_line);
    }
    if (line.size() > per_line + 20) line.resize(per_line + 20);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace zuvo::window_test
