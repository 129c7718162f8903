/*
 * Works out the new text of a note for one proposed edit, or the reason it cannot be placed,
 * without writing to the vault. The edit's kind picks the placement, which reads the current text
 * and builds a separate string, so a refusal leaves nothing half changed. An anchor must occur
 * exactly once; a move changes only the frontmatter and keeps the body byte for byte.
 */
#include "core/plugins/agent/apply/placement.h"

#include "core/plugins/agent/vault/note_writes.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/prefs/folder_keys.h"

namespace zuvo::agent {
namespace {

// UTF-8 continuation bytes have 10 as their top bits: 0xA9 masked gives 0x80, while the lead byte
// 0xC3 gives 0xC0.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first occurrence at a character boundary at or after `from`.
size_t find_at_boundary(std::string_view text, std::string_view anchor, size_t from) {
  // `anchor` must not be empty: an empty one is also found at the end of the text, where there is
  // no byte to test. An anchor that starts with a continuation byte never matches.
  for (size_t p = text.find(anchor, from); p != std::string_view::npos; p = text.find(anchor, p + 1))
    if (!continuation(text[p])) return p;
  return std::string_view::npos;
}

size_t next_boundary(std::string_view text, size_t p) {
  // A two-byte character at 4 gives 6. The answer may be the text's size, where a further search
  // finds nothing.
  ++p;
  while (p < text.size() && continuation(text[p])) ++p;
  return p;
}

std::string_view without_trailing_lf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

Placement frontmatter_scalar(std::string_view value) {
  auto r = notes::frontmatter_scalar(value);
  if (!r) return std::unexpected(EditRefusal::UnsafeFrontmatter);
  return std::move(*r);
}

Placement place_edit(std::string_view note_text, std::string_view anchor, std::string_view replacement) {
  if (anchor.empty()) return std::unexpected(EditRefusal::AnchorEmpty);
  const size_t p = find_at_boundary(note_text, anchor, 0);
  if (p == std::string_view::npos) return std::unexpected(EditRefusal::AnchorNotFound);
  // The second search starts one character after the first match, not after its end, so
  // overlapping matches count: "aa" in "aaa" is ambiguous.
  if (find_at_boundary(note_text, anchor, next_boundary(note_text, p)) != std::string_view::npos)
    return std::unexpected(EditRefusal::AnchorAmbiguous);
  std::string out;
  // The anchor was found in the note, so the subtraction cannot wrap: 7 bytes with a 3-byte anchor
  // and a 5-byte replacement make 9.
  out.reserve(note_text.size() - anchor.size() + replacement.size());
  out.append(note_text.substr(0, p));
  out.append(replacement);
  out.append(note_text.substr(p + anchor.size()));
  return out;
}

Placement place_append(std::string_view note_text, std::string_view text) {
  auto r = append_note_body(note_text, text);
  if (r) return std::move(*r);
  return std::unexpected(r.error() == AppendRefusal::AppendEmpty ? EditRefusal::AppendEmpty
                                                                 : EditRefusal::AppendWouldWriteFrontmatter);
}

Placement place_move(std::string_view note_text, std::string_view folder) {
  // The folder has to fit on one frontmatter line, so line breaks are refused first.
  if (folder.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(EditRefusal::UnsafeFrontmatter);
  std::string target;
  // Drops empty segments, so "/a//b/" becomes "a/b"; "" and "/" both leave an empty target, the
  // root.
  for (size_t start = 0; start <= folder.size();) {
    size_t slash = folder.find('/', start);
    if (slash == std::string_view::npos) slash = folder.size();
    if (slash > start) {
      if (!target.empty()) target.push_back('/');
      target.append(folder.substr(start, slash - start));
    }
    start = slash + 1;
  }
  const bool root = target.empty();
  auto rendered = frontmatter_scalar(target);
  if (!rendered) return rendered;
  if (prefs::normalize_folder_prefix(target) == prefs::note_folder_from_frontmatter(note_text))
    return std::unexpected(EditRefusal::MoveToSameFolder);
  const std::string folder_line = "folder: " + *rendered + "\n";

  const auto split = notes::split_frontmatter(note_text);
  if (!split.frontmatter) return "---\n" + folder_line + "---\n\n" + std::string(note_text);

  // This view must begin at byte 4, right after the opening fence and its line feed, because the
  // tail is cut at 4 plus its size.
  const std::string_view fm = *split.frontmatter;
  std::string out = "---\n";
  bool replaced = false;
  for (size_t pos = 0; pos < fm.size();) {
    size_t lf = fm.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? fm.size() : lf + 1;
    const std::string_view line = fm.substr(pos, end - pos);
    pos = end;
    const std::string_view bare = without_trailing_lf(line);
    // Matches only at the start of a line, so an indented folder key is copied unchanged.
    if (!replaced && bare.size() >= 7 && bare.starts_with("folder:")) {
      replaced = true;
      // A move to the root drops the line instead of writing an empty folder.
      if (!root) out += folder_line;
      continue;
    }
    out.append(line);
  }
  if (!replaced && !root) {
    // If the last copied line has no line feed, one is added so that the folder line does not run
    // into it.
    if (out.size() > 4 && out.back() != '\n') out.push_back('\n');
    out += folder_line;
  }
  // The closing fence line and everything after it, byte for byte.
  out.append(note_text.substr(4 + fm.size()));
  return out;
}

Placement apply_proposed_edit(std::string_view note_text, const ProposedEdit& edit) {
  switch (edit.kind) {
    case EditKind::Replace: return place_edit(note_text, edit.anchor, edit.replacement);
    // Append and Move do not use the anchor; for Move, `replacement` holds the destination folder.
    case EditKind::Append: return place_append(note_text, edit.replacement);
    case EditKind::Move: return place_move(note_text, edit.replacement);
  }
  return std::unexpected(EditRefusal::AnchorNotFound);
}

}  // namespace zuvo::agent
