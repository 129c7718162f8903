// Theme catalog merge.
#include "core/plugins/sync/planes/theme_merge.h"

#include <compare>

namespace zuvo::sync {
namespace {

using themes::ThemeEntry;

// Which of two entries of one name wins; equal means a full tie.
std::strong_ordering rank(const ThemeEntry& a, const ThemeEntry& b) {
  // The version outranks everything else: version 3 wins over version 2 even when version 2 is a
  // deletion or was updated later.
  if (auto c = a.version <=> b.version; c != 0) return c;
  if (a.deleted_at.has_value() != b.deleted_at.has_value()) return a.deleted_at ? std::strong_ordering::greater
                                                                                 : std::strong_ordering::less;
  // Past the check above, both entries are deleted or both are live, so reading b.deleted_at here
  // is valid.
  if (a.deleted_at) {
    if (auto c = *a.deleted_at <=> *b.deleted_at; c != 0) return c;
    if (auto c = a.created_at <=> b.created_at; c != 0) return c;
    if (auto c = a.updated_at <=> b.updated_at; c != 0) return c;
    return a.palette <=> b.palette;
  }
  if (auto c = a.updated_at <=> b.updated_at; c != 0) return c;
  if (auto c = a.palette <=> b.palette; c != 0) return c;
  return a.created_at <=> b.created_at;
}

}  // namespace

themes::CustomThemes merge_themes(const themes::CustomThemes& local, const themes::CustomThemes& remote) {
  themes::CustomThemes out;
  auto l = local.begin();
  auto r = remote.begin();
  // Both catalogs are ordered by name: one pass over the union.
  while (l != local.end() || r != remote.end()) {
    // The end tests come before each dereference. With local {a, c} and remote {b, c}, the pass
    // takes a from local, b from remote, then ranks the two c entries.
    if (r == remote.end() || (l != local.end() && l->first < r->first)) {
      // Names arrive in ascending order, so the end is always the right hint and no search is
      // needed.
      out.emplace_hint(out.end(), l->first, l->second);
      ++l;
    } else if (l == local.end() || r->first < l->first) {
      out.emplace_hint(out.end(), r->first, r->second);
      ++r;
    } else {
      // The strict comparison is what leaves a full tie with the local entry.
      out.emplace_hint(out.end(), l->first, rank(r->second, l->second) > 0 ? r->second : l->second);
      ++l;
      ++r;
    }
  }
  return out;
}

}  // namespace zuvo::sync
