// Remote changes waiting for a live session's editor: splices over the text
// the editor last collected, positions in UTF-16 code units. A note keeps at
// most one list; a newer list is composed after the one still waiting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::live {

struct RemoteSplice {
  uint64_t from = 0;
  uint64_t to = 0;  // exclusive
  std::string insert;
  bool operator==(const RemoteSplice&) const = default;
};

// Sorted by `from` (stable), no backwards range, no overlap; texts untouched.
std::vector<RemoteSplice> normalize_splices(const std::vector<RemoteSplice>& list);
// One list over the text `older` applies to; `newer` is relative to the
// text after `older`.
std::vector<RemoteSplice> compose_splice_lists(const std::vector<RemoteSplice>& older,
                                               const std::vector<RemoteSplice>& newer);

}  // namespace zuvo::live

namespace zuvo::live {

// The change from `before` to `after` as line hunks, positions in UTF-16
// code units of `before`: the lines both share at the start and the end
// stay, the rest is one splice. Equal texts give no splice.
std::vector<RemoteSplice> diff_lines(std::string_view before, std::string_view after);
// UTF-16 code units of a UTF-8 text.
uint64_t utf16_length(std::string_view text);

}  // namespace zuvo::live
