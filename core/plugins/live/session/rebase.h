// A caller's new text, derived from an older text of a live note (its
// base), merged into the note's current text: line diffs of both sides,
// the caller's splices carried over the collaborators' (theirs win where
// both changed the same characters). The frontmatter "updated" line, which
// every save rewrites, is aligned first and ends at the later value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuvo::live {

// None when either side's changed region is too large for the exact diff.
std::optional<std::string> rebase_live_text(std::string_view base, std::string_view mine, std::string_view current);
// The first "updated:" line of the frontmatter set to the value (added
// before the closing line when there is none); no frontmatter: unchanged.
std::string set_frontmatter_updated(std::string_view text, std::string_view value);

}  // namespace zuvo::live
