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

// The text with the splices applied in list order, each starting no earlier
// than where the one before ended and clamped to the text; an unpaired
// surrogate left by a cut becomes U+FFFD.
std::string apply_splices(std::string_view text, const std::vector<RemoteSplice>& splices);
// A position of the common base mapped through a normalised `remote` list;
// inside a replaced range it lands just after the replacement.
uint64_t map_position(const std::vector<RemoteSplice>& remote, uint64_t position);
// `local` and `remote` both change one base; the result carries the local
// changes over the text `remote` gave. Where both touched the same units the
// remote change stays and the local text goes just after it.
std::vector<RemoteSplice> transform_splices(const std::vector<RemoteSplice>& local,
                                            const std::vector<RemoteSplice>& remote);

// The change from `before` to `after`: the lines both share at the start and
// the end stay, the middle is an exact line diff (longest common
// subsequence) while (n + 1) x (m + 1) stays under kDiffCellBudget, else one
// hunk; each hunk is narrowed to the characters that differ. Positions in
// UTF-16 code units of `before`, ascending. Equal texts give no splice.
inline constexpr uint64_t kDiffCellBudget = 4'000'001;
std::vector<RemoteSplice> diff_lines(std::string_view before, std::string_view after);
// False when the middle regions are too large for the exact diff.
bool diff_within_budget(std::string_view a, std::string_view b);
// Where the body begins after a "---" frontmatter block: bytes, and UTF-16
// code units; 0 without one.
size_t body_offset(std::string_view text);
uint64_t body_offset_utf16(std::string_view text);
// UTF-16 code units of a UTF-8 text.
uint64_t utf16_length(std::string_view text);

}  // namespace zuvo::live
