// Rebasing a caller's text onto a live note's current text.
#include "core/plugins/live/session/rebase.h"

#include "core/plugins/live/session/session_ops.h"
#include "core/plugins/live/splices.h"
#include "core/plugins/notes/frontmatter.h"

namespace zuvo::live {
namespace {

// Merges a caller's text into the live text by diffing both against their common base, carrying
// the caller's splices over the others and applying them to the live text. The "updated" line is
// made equal on the sides beforehand, so that it causes no conflict, and is set again on the
// result.
bool is_updated_line(std::string_view line) {
  std::string_view rest = notes::ltrim_unicode(line);
  if (!rest.starts_with("updated")) return false;
  rest = notes::ltrim_unicode(rest.substr(7));
  return rest.starts_with(":");
}

}  // namespace

std::string set_frontmatter_updated(std::string_view text, std::string_view value) {
  const size_t e = body_offset(text);
  if (e == 0) return std::string(text);
  // Start of the closing "---", which may lack a newline at the end of the text. In "---\na:
  // 1\n---\nx" the body begins at 13, so c is 9 and a new line goes in there.
  const size_t c = text[e - 1] == '\n' ? e - 4 : e - 3;
  std::string out;
  bool replaced = false;
  size_t at = 0;
  while (at < c) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos || end >= c ? c : end + 1;
    const std::string_view line = text.substr(at, end - at);
    if (!replaced && is_updated_line(line)) {
      out += "updated: ";
      out += value;
      out += '\n';
      replaced = true;
    } else {
      out += line;
    }
    at = end;
  }
  if (!replaced) {
    out += "updated: ";
    out += value;
    out += '\n';
  }
  out += text.substr(c);
  return out;
}

std::optional<std::string> rebase_live_text(std::string_view base, std::string_view mine, std::string_view current) {
  const auto u_current = valid_updated(current);
  const auto u_mine = valid_updated(mine);
  std::string b(base), m(mine);
  if (u_current && (valid_updated(base) || u_mine)) {
    b = set_frontmatter_updated(base, *u_current);
    m = set_frontmatter_updated(mine, *u_current);
  }
  // Beyond the budget diff_lines returns one coarse hunk, which could swallow unrelated edits, so
  // the rebase gives up instead.
  if (!diff_within_budget(b, m) || !diff_within_budget(b, current)) return std::nullopt;
  // Both diffs start from b, which gives their offsets a common origin; the transform then shifts
  // the caller's to offsets in `current`.
  const auto carried = transform_splices(diff_lines(b, m), diff_lines(b, current));
  std::string merged = apply_splices(current, carried);
  if (!u_mine) return merged;
  const auto u_merged = valid_updated(merged);
  const std::string later = u_merged && *u_merged > *u_mine ? *u_merged : *u_mine;
  return set_frontmatter_updated(merged, later);
}

}  // namespace zuvo::live
