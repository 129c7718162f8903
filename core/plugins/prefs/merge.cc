// Preferences merge: last writer wins per value, per map member and per
// set element, by the clocks of `field_clocks`.
#include "core/plugins/prefs/merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/folder_keys.h"
#include "protocol/canonical_json.h"

namespace zuvo::prefs {
namespace {

using namespace prefs_classification;

// A key with no clock reads as 0, so a value that was never stamped loses to a stamped one, and
// two unstamped values meet as a tie.
uint64_t clock_of(const CounterMap& clocks, const std::string& key) {
  auto it = clocks.find(key);
  return it == clocks.end() ? 0 : it->second;
}

std::string json_string(std::string_view s) {
  std::string out;
  write_canonical_json_string(out, s);
  return out;
}

std::string text_of(const std::string& v) { return json_string(v); }
std::string text_of(const std::vector<std::string>& v) { return comparison_text(v); }
// These overloads give types without a `comparison_text` of their own a canonical JSON text, so
// that `lww` can settle a tie on any field through the one name `text_of`.
std::string text_of(const std::vector<ColorGroup>& v) {
  JsonBuffer out;
  write_color_groups_canonical_json(out, v);
  return out;
}
// The text covers the unknown views as well as the known ones, so two lists that differ only in
// their unknown views still get different texts to compare.
std::string text_of(const SavedViewList& v) {
  JsonBuffer out;
  write_saved_views_canonical_json(out, v.views, v.unknown_views);
  return out;
}
// Every other type goes to its `comparison_text`. The return type is deduced, so a secret value is
// compared as `SecretText` and not as a plain string.
template <typename T>
auto text_of(const T& v) {
  return comparison_text(v);
}

class Merge {
 public:
  Merge(const Prefs& l, const Prefs& r) : l_(l), r_(r) {}

  // Newer clock wins; equal clocks: equal values keep the local one,
  // otherwise the greater comparison text wins.
  template <typename T>
  T lww(const std::string& key, const T& lv, uint64_t lc, const T& rv, uint64_t rc) {
    // Example of a tie: both clocks are 5, local is "a" and remote is "b". The remote text is
    // greater, so "b" is returned; on the other device "b" is the local value and stays. Both
    // devices end with "b".
    bool remote = false;
    const uint64_t win = std::max(lc, rc);
    if (rc > lc) remote = true;
    else if (rc == lc && !(lv == rv)) remote = text_of(rv) > text_of(lv);
    // The winning clock is recorded even when the local value stays. A clock of 0 on both sides is
    // left out, so merging does not invent an entry for a key that nobody stamped.
    if (win != 0) clocks_[key] = win;
    return remote ? rv : lv;
  }

  // Merges a field as one unit: its clock is stored under the bare key, so a list passed here is
  // taken whole from one side and its elements are never mixed.
  template <typename T>
  void value(std::string_view key, T Prefs::*field, Prefs& out) {
    const std::string k(key);
    out.*field = lww(k, l_.*field, clock_of(l_.field_clocks, k), r_.*field, clock_of(r_.field_clocks, k));
  }

  // p: clock of the side holding the member, a: of the side lacking it.
  bool presence(const std::string& key, uint64_t p, uint64_t a) {
    // A tie keeps the member. With p = 4 and a = 7 the removal wins and 7 is recorded, so a later
    // merge with a copy still holding the member at 4 drops it again. With both at 0 the member
    // stays and no clock is written.
    if (const uint64_t m = std::max(p, a); m != 0) clocks_[key] = m;
    return p >= a;
  }

  // Settles each member by its own clock, named "key/member". A member on both sides goes through
  // `lww`; one on a single side is either a newer addition or an older value removed elsewhere,
  // which `presence` decides.
  template <typename V>
  void per_key_map(std::string_view key, std::map<std::string, V> Prefs::*field, Prefs& out) {
    const auto& ml = l_.*field;
    const auto& mr = r_.*field;
    std::set<std::string> names;
    for (const auto& e : ml) names.insert(e.first);
    for (const auto& e : mr) names.insert(e.first);
    std::map<std::string, V> merged;
    for (const auto& name : names) {
      const std::string c = std::string(key) + "/" + name;
      const uint64_t lc = clock_of(l_.field_clocks, c), rc = clock_of(r_.field_clocks, c);
      auto li = ml.find(name);
      auto ri = mr.find(name);
      if (li != ml.end() && ri != mr.end()) merged.emplace(name, lww(c, li->second, lc, ri->second, rc));
      else if (li != ml.end()) {
        // The holder's clock is the first argument, so the two calls pass `lc` and `rc` in
        // opposite order. Swapping them in one branch would make removals win or lose depending on
        // the side.
        if (presence(c, lc, rc)) merged.emplace(name, li->second);
      } else if (presence(c, rc, lc)) {
        merged.emplace(name, ri->second);
      }
    }
    out.*field = std::move(merged);
  }

  // Merges a list as a set of identities instead of positions. Whether spellings are folded and
  // whether a removal can win both come from the key's classification row, and a key without a
  // set-union row throws before anything is written.
  void set_union(std::string_view key, std::vector<std::string> Prefs::*field, Prefs& out) {
    const ClassRow* row = find_row(key);
    if (!row || !is_set_union(row->klass))
      throw std::logic_error(std::string(key) +
                             " is merged as a set-union but not classified as one; "
                             "`prefs_classification::CLASSIFICATION` is the single source of that");
    const bool folded = row->klass.strategy.folded;
    const bool propagate = row->klass.strategy.removals_propagate;
    // Maps each identity to one spelling. Where several entries of a list share an identity, the
    // smallest spelling in byte order represents them, so the order of the list has no influence.
    auto identities = [&](const std::vector<std::string>& list) {
      std::map<std::string, std::string> m;
      for (const auto& e : list) {
        std::string id = folded ? normalize_folder_prefix(e) : e;
        auto [it, inserted] = m.emplace(std::move(id), e);
        if (!inserted && e < it->second) it->second = e;
      }
      return m;
    };
    const auto il = identities(l_.*field);
    const auto ir = identities(r_.*field);
    const std::string prefix = std::string(key) + "/";
    // Carries over the clocks under this key from both sides, including those of members that
    // neither side holds now. Without them a removal known to both devices would be forgotten, and
    // a third copy could bring the member back. The scan relies on the map's key order: it starts
    // at the prefix and stops at the first key without it.
    if (propagate)
      for (const CounterMap* side : {&l_.field_clocks, &r_.field_clocks})
        for (auto it = side->lower_bound(prefix); it != side->end() && it->first.starts_with(prefix); ++it) {
          // Where both sides have the clock the larger stays: 3 from local and 8 from remote gives
          // 8.
          auto [at, inserted] = clocks_.try_emplace(it->first, it->second);
          if (!inserted) at->second = std::max(at->second, it->second);
        }
    std::set<std::string> ids;
    for (const auto& e : il) ids.insert(e.first);
    for (const auto& e : ir) ids.insert(e.first);
    std::vector<std::string> kept;
    for (const auto& id : ids) {
      const std::string c = prefix + id;
      const uint64_t lc = clock_of(l_.field_clocks, c), rc = clock_of(r_.field_clocks, c);
      auto li = il.find(id);
      auto ri = ir.find(id);
      // Both sides hold the member, so no removal is in question. The smaller spelling is chosen
      // whichever side it is on, which gives both devices the same text.
      if (li != il.end() && ri != ir.end()) {
        kept.push_back(std::min(li->second, ri->second));
        if (propagate && std::max(lc, rc) != 0) clocks_[c] = std::max(lc, rc);
      } else if (li != il.end()) {
        // Without propagation the result is a plain union: a member held by either side stays, and
        // the clocks are not consulted.
        if (!propagate || presence(c, lc, rc)) kept.push_back(li->second);
      } else if (!propagate || presence(c, rc, lc)) {
        kept.push_back(ri->second);
      }
    }
    // `kept` was filled in identity order, which can differ from the order of the spellings.
    // Sorting gives both devices the same list.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    out.*field = std::move(kept);
  }

  // Moves the clocks out, so it must be called once, after the last merge call.
  CounterMap take_clocks() { return std::move(clocks_); }

 private:
  // The inputs are borrowed, so both documents must outlive the `Merge`. Results go to a separate
  // `out`, which leaves the inputs unchanged for later calls.
  const Prefs& l_;
  const Prefs& r_;
  CounterMap clocks_;
};

}  // namespace

// An absent value is the empty text, while a present empty string is two quotes, so on a tie a
// present value beats an absent one.
std::string comparison_text(const std::optional<std::string>& v) { return v ? json_string(*v) : std::string(); }
SecretText comparison_text(const std::optional<SecretText>& v) {
  return v ? SecretText(json_string(*v)) : SecretText();
}
// "true" sorts after "false", so a tie between the two ends as true; an absent optional loses to
// either.
std::string comparison_text(bool v) { return v ? "true" : "false"; }
std::string comparison_text(const std::optional<bool>& v) { return v ? comparison_text(*v) : std::string(); }
// The order of the elements counts: on a tie ["b","a"] beats ["a","b"].
std::string comparison_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += json_string(v[i]);
  }
  out.push_back(']');
  return out;
}
// An absent list gives the empty text and an empty one gives "[]", so the two stay distinct and
// the empty list wins a tie.
std::string comparison_text(const std::optional<std::vector<HomeCard>>& v) {
  if (!v) return {};
  std::string out = "[";
  for (size_t i = 0; i < v->size(); ++i) {
    const HomeCard& c = (*v)[i];
    if (i) out.push_back(',');
    out += "{\"id\":" + json_string(c.id) + ",\"kind\":" + json_string(c.kind) +
           ",\"span\":" + std::to_string(unsigned(c.span));
    if (!c.options.empty()) {
      auto options = c.options;
      // Options are sorted by name in a copy, so cards whose options differ only in order give the
      // same text. The stable sort leaves options of equal name in their given order.
      std::stable_sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += ",\"options\":{";
      for (size_t j = 0; j < options.size(); ++j) {
        if (j) out.push_back(',');
        out += json_string(options[j].first) + ":" + json_string(options[j].second);
      }
      out.push_back('}');
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Prefs merge_prefs(const Prefs& local, const Prefs& remote) {
  // Device-local keys, and everything not written below, stay local.
  Prefs out = clone_prefs(local);
  // `m` refers to the two inputs and not to `out`, so writing merged fields into the clone cannot
  // disturb a comparison still to come.
  Merge m(local, remote);
  m.per_key_map("device_names", &Prefs::device_names, out);
  m.per_key_map("folder_icons", &Prefs::folder_icons, out);
  m.per_key_map("item_colors", &Prefs::item_colors, out);
  m.per_key_map("item_order", &Prefs::item_order, out);
  m.per_key_map("periodic_notes", &Prefs::periodic_notes, out);
  m.per_key_map("calendar_settings", &Prefs::calendar_settings, out);
  // From here the fields are merged whole: if both devices changed the saved views, one list wins
  // and the other's changes to it are not combined.
  m.value("saved_views", &Prefs::saved_views, out);
  m.value("ai_provider", &Prefs::ai_provider, out);
  m.value("ai_provider_key", &Prefs::ai_provider_key, out);
  m.value("ai_provider_model", &Prefs::ai_provider_model, out);
  m.value("archive_disabled", &Prefs::archive_disabled, out);
  m.value("attachment_compression_enabled", &Prefs::attachment_compression_enabled, out);
  m.value("show_task_marker", &Prefs::show_task_marker, out);
  m.value("transcription_enabled", &Prefs::transcription_enabled, out);
  m.value("auto_tag_enabled", &Prefs::auto_tag_enabled, out);
  m.value("folder_notes_enabled", &Prefs::folder_notes_enabled, out);
  m.value("date_format", &Prefs::date_format, out);
  m.value("time_format", &Prefs::time_format, out);
  m.value("daily_date_format", &Prefs::daily_date_format, out);
  m.value("daily_folder", &Prefs::daily_folder, out);
  m.value("daily_template", &Prefs::daily_template, out);
  m.value("icon", &Prefs::icon, out);
  m.value("label", &Prefs::label, out);
  m.value("meeting_ai_prompt", &Prefs::meeting_ai_prompt, out);
  m.value("new_note_location", &Prefs::new_note_location, out);
  m.value("new_note_location_folder", &Prefs::new_note_location_folder, out);
  // The key text must name a set-union row of the classification table, or the call throws; it
  // also prefixes the names of the members' clocks.
  m.set_union("ai_excluded_folders", &Prefs::ai_excluded_folders, out);
  m.set_union("archived_folders", &Prefs::archived_folders, out);
  m.set_union("deliberate_attachment_folders", &Prefs::deliberate_attachment_folders, out);
  m.set_union("cli_excluded_folders", &Prefs::cli_excluded_folders, out);
  m.set_union("deliberate_folders", &Prefs::deliberate_folders, out);
  m.set_union("spell_languages", &Prefs::spell_languages, out);
  m.value("favorites", &Prefs::favorites, out);
  m.value("view_order", &Prefs::view_order, out);
  m.value("home_cards", &Prefs::home_cards, out);
  m.value("color_groups", &Prefs::color_groups, out);
  // Replaces the clocks that came with the clone. It has to follow all the merge calls, since each
  // of them records its clocks in `m`.
  out.field_clocks = m.take_clocks();
  return out;
}

}  // namespace zuvo::prefs
