// Placing one approved edit into a note's full text (frontmatter and body):
// an anchored replace, an append below the body, or a move that rewrites the
// frontmatter's folder line. Pure: the input is never changed, the result is
// the whole new text or the one refusal, never part of an edit.
#pragma once

#include <string>
#include <string_view>

#include "core/plugins/agent/run/records.h"
#include "protocol/result.h"

namespace zuvo::agent {

using Placement = Result<std::string, EditRefusal>;

Placement apply_proposed_edit(std::string_view note_text, const ProposedEdit& edit);
// The anchor must occur exactly once, byte for byte; overlapping occurrences
// count, so "aa" in "aaa" is ambiguous.
Placement place_edit(std::string_view note_text, std::string_view anchor, std::string_view replacement);
Placement place_append(std::string_view note_text, std::string_view text);
// `folder`: "/"-separated segments, empty ones dropped; none is the root.
Placement place_move(std::string_view note_text, std::string_view folder);
// The frontmatter form of a value, or UnsafeFrontmatter.
Placement frontmatter_scalar(std::string_view value);

}  // namespace zuvo::agent
