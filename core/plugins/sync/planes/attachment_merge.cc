// Attachment catalog merge.
#include "core/plugins/sync/planes/attachment_merge.h"

#include <compare>
#include <optional>

namespace zuvo::sync {
namespace {

// Byte-wise, a prefix before the longer text.
std::strong_ordering text_order(const std::string& a, const std::string& b) {
  const int c = a.compare(b);  // char_traits<char>::compare is byte-wise on unsigned values
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Absent before any present value.
std::strong_ordering time_order(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
  if (!a || !b) return a.has_value() <=> b.has_value();
  return *a <=> *b;
}

uint64_t change_time(const CatalogEntry& e) { return e.updated_at.value_or(e.created_at); }

// First field that differs decides; equal when all are equal.
std::strong_ordering compare_entries(const CatalogEntry& r, const CatalogEntry& l) {
  if (auto c = r.version <=> l.version; c != 0) return c;
  const bool rd = r.deleted_at.has_value(), ld = l.deleted_at.has_value();
  if (rd != ld) return rd ? std::strong_ordering::greater : std::strong_ordering::less;
  std::strong_ordering c = std::strong_ordering::equal;
  auto next = [&](std::strong_ordering o) {
    if (c == 0) c = o;
  };
  if (rd) {
    next(time_order(r.deleted_at, l.deleted_at));
    next(r.created_at <=> l.created_at);
    next(time_order(r.updated_at, l.updated_at));
    next(text_order(r.filename, l.filename));
    next(text_order(r.folder, l.folder));
    next(text_order(r.content_type, l.content_type));
    next(r.size <=> l.size);
    next(r.chat <=> l.chat);
  } else {
    next(change_time(r) <=> change_time(l));
    next(text_order(r.filename, l.filename));
    next(text_order(r.folder, l.folder));
    next(r.created_at <=> l.created_at);
    next(time_order(r.updated_at, l.updated_at));
    next(text_order(r.content_type, l.content_type));
    next(r.size <=> l.size);
    next(r.chat <=> l.chat);
  }
  return c;
}

}  // namespace

bool catalog_entry_beats(const CatalogEntry& remote, const CatalogEntry& local) {
  return compare_entries(remote, local) > 0;
}

AttachmentCatalog merge_attachment_catalogs(const AttachmentCatalog& local, const AttachmentCatalog& remote) {
  // Both maps are ordered by id bytes: one pass over the two gives the
  // sorted union without a second sort.
  AttachmentCatalog out;
  auto l = local.begin();
  auto r = remote.begin();
  while (l != local.end() || r != remote.end()) {
    if (r == remote.end() || (l != local.end() && l->first < r->first)) {
      out.emplace_hint(out.end(), l->first, l->second);
      ++l;
    } else if (l == local.end() || r->first < l->first) {
      out.emplace_hint(out.end(), r->first, r->second);
      ++r;
    } else {
      out.emplace_hint(out.end(), l->first, catalog_entry_beats(r->second, l->second) ? r->second : l->second);
      ++l;
      ++r;
    }
  }
  return out;
}

}  // namespace zuvo::sync
