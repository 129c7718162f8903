// Records and maps embedded in the preferences document.
#include "protocol/prefs_embedded.h"

#include <algorithm>

#include "protocol/result.h"

namespace zuvo {
namespace {

// Wraps the bare error so that a return statement can turn it into an EmbeddedResult of whichever
// value type the function has.
std::unexpected<EmbeddedReadError> err(EmbeddedReadError e) { return std::unexpected(e); }
// The member readers below use this to reduce every EmbeddedReadError to the single refusal that
// the document reader reports.
std::unexpected<PrefsParseError> decode_error() { return std::unexpected(PrefsParseError::Decode); }

void write_nfc_string(JsonBuffer& out, std::string_view text) {
  write_canonical_json_string(out, normalize_nfc(text));
}

// NFC keys collapsed: iterating in key order, a later key wins.
template <typename V, typename MapValue>
std::map<std::string, V> collapse_nfc(const std::map<std::string, V>& map, MapValue map_value) {
  // A decomposed "é" (bytes 65 CC 81) sorts before the composed one (C3 A9). Both become C3 A9, so
  // the composed entry comes second and its value stays. std::map compares keys as unsigned bytes,
  // so the result is already in the order the canonical text needs.
  std::map<std::string, V> out;
  for (auto& [k, v] : normalized_key_pairs(map)) out.insert_or_assign(std::move(k), map_value(std::move(v)));
  return out;
}

// Parses one value at the start of text and reports where it ended. The text may continue after
// it, since callers pass the rest of the document. consumed is set on success alone, and any
// parser failure becomes Malformed.
EmbeddedResult<StrictJsonValue> read_strict(std::string_view text, uint32_t max_depth, bool large,
                                            size_t& consumed) {
  StrictJsonReader r{text};
  r.max_depth = max_depth;
  r.allow_large_unsigned = large;
  auto v = parse_strict_json_value(r);
  if (!v) return err(EmbeddedReadError::Malformed);
  consumed = r.pos;
  return std::move(*v);
}

}  // namespace

// Normalizes values as well as keys. Collapsing comes before writing, so two spellings of one key
// cannot produce a duplicate member. An empty map gives {}, and leaving the whole member out is up
// to the caller.
void write_string_map_canonical_json(JsonBuffer& out, const TextMap& map) {
  const auto nfc = collapse_nfc(map, [](std::string v) { return normalize_nfc(v); });
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : nfc) {
    if (!first) out.push_back(',');
    first = false;
    write_canonical_json_string(out, k);
    out.push_back(':');
    write_canonical_json_string(out, v);
  }
  out.push_back('}');
}

// Collapsed keys keep the value of the later key, not the larger counter or a sum.
void write_counter_map_canonical_json(JsonBuffer& out, const CounterMap& map) {
  const auto nfc = collapse_nfc(map, [](uint64_t v) { return v; });
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : nfc) {
    if (!first) out.push_back(',');
    first = false;
    write_canonical_json_string(out, k);
    out.push_back(':');
    write_json_u64(out, v);
  }
  out.push_back('}');
}

// The form applies to every list in the map: Set suits "keymap", where order means nothing, and
// the other form suits "item_order", where it does. An entry whose list is empty still keeps its
// key.
void write_string_list_map_canonical_json(JsonBuffer& out, const ListMap& map, ListForm form) {
  const auto nfc = collapse_nfc(map, [](std::vector<std::string> v) { return v; });
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : nfc) {
    if (!first) out.push_back(',');
    first = false;
    write_canonical_json_string(out, k);
    out.push_back(':');
    if (form == ListForm::Set) {
      write_string_set_canonical_json(out, v);
    } else {
      write_string_list_canonical_json(out, v);
    }
  }
  out.push_back('}');
}

// The offset found is relative to inner, so adding the consumed count gives the end of the value:
// a map starting at 120 and 35 bytes long returns cursor 155. A missing key is no error and
// returns an empty map with the cursor unmoved.
PrefsResult<MemberRead<ListMap>> read_string_list_map_member(std::string_view inner, size_t cursor,
                                                             std::string_view key) {
  const auto at = find_member_value(inner, cursor, key);
  if (!at) return MemberRead<ListMap>{{}, cursor};
  auto map = parse_prefs_list_map(inner.substr(*at));
  if (!map) return decode_error();
  return MemberRead<ListMap>{std::move(map->value), *at + map->consumed};
}

// Same contract as the list map reader: a missing key gives an empty list and the old cursor, a
// malformed value refuses the read.
PrefsResult<MemberRead<SavedViewList>> read_saved_views_member(std::string_view inner, size_t cursor) {
  const auto at = find_member_value(inner, cursor, "saved_views");
  if (!at) return MemberRead<SavedViewList>{{}, cursor};
  auto views = parse_saved_views(inner.substr(*at));
  if (!views) return decode_error();
  return MemberRead<SavedViewList>{std::move(views->value), *at + views->consumed};
}

// --- Home cards ----------------------------------------------------------------

void write_home_cards_canonical_json(JsonBuffer& out, const std::vector<HomeCard>& cards) {
  // Card order is kept as given. Within a card the keys stand in ascending byte order: id, kind,
  // options, span.
  out.push_back('[');
  for (size_t i = 0; i < cards.size(); ++i) {
    const HomeCard& c = cards[i];
    if (i != 0) out.push_back(',');
    out.push_back('{');
    append_key(out, "id");
    write_nfc_string(out, c.id);
    out.push_back(',');
    append_key(out, "kind");
    write_nfc_string(out, c.kind);
    if (!c.options.empty()) {
      // Options are sorted after normalizing, because NFC can change how two keys compare. The
      // stable sort keeps entries with equal keys in their given order.
      std::vector<std::pair<std::string, std::string>> opts;
      opts.reserve(c.options.size());
      for (const auto& [k, v] : c.options) opts.emplace_back(normalize_nfc(k), normalize_nfc(v));
      std::stable_sort(opts.begin(), opts.end(),
                       [](const auto& a, const auto& b) { return json_byte_less(a.first, b.first); });
      out.push_back(',');
      append_key(out, "options");
      out.push_back('{');
      for (size_t j = 0; j < opts.size(); ++j) {
        if (j != 0) out.push_back(',');
        write_canonical_json_string(out, opts[j].first);
        out.push_back(':');
        write_canonical_json_string(out, opts[j].second);
      }
      out.push_back('}');
    }
    // Spans 0 and 1 are both left out, and read_home_cards takes a missing span as 1. A card held
    // with span 0 therefore comes back with span 1.
    if (c.span >= 2) {
      out.push_back(',');
      append_key(out, "span");
      write_json_u64(out, c.span);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// Options with a value that is not text are dropped without failing the card. The rest are
// normalized and sorted as the writer does it, so writing them again gives the same order.
std::vector<std::pair<std::string, std::string>> read_home_card_options(const StrictJsonValue::Object& members) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : members) {
    if (v.is_text()) out.emplace_back(normalize_nfc(k), normalize_nfc(v.as_text()));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return json_byte_less(a.first, b.first); });
  return out;
}

// Lenient by element: a card that breaks a rule is skipped and the others are kept, while text
// that does not parse fails the whole read. The consumed count covers the skipped cards too.
EmbeddedResult<Parsed<std::vector<HomeCard>>> read_home_cards(std::string_view text) {
  const JsonDocument doc = TRY(parse_json_document(text, 64));
  Parsed<std::vector<HomeCard>> out;
  for (const auto& e : doc.elements) {
    if (!e.value.is_object() || e.value.as_object().empty()) continue;
    const auto& m = e.value.as_object();
    const StrictJsonValue* id = find_member(m, "id");
    const StrictJsonValue* kind = find_member(m, "kind");
    if (id == nullptr || !id->is_text() || id->as_text().empty()) continue;
    if (kind == nullptr || !kind->is_text() || kind->as_text().empty()) continue;
    uint8_t span = 1;
    if (const StrictJsonValue* s = find_member(m, "span")) {
      if (!s->is_number() || s->as_number().negative) continue;
      const uint64_t n = s->as_number().magnitude;
      // The range is checked before the cast to uint8_t. Without it 260 would wrap to 4 and pass
      // as a valid span.
      if (n < 1 || n > 4) continue;
      span = static_cast<uint8_t>(n);
    }
    HomeCard card;
    card.id = normalize_nfc(id->as_text());
    card.kind = normalize_nfc(kind->as_text());
    // Limits count bytes of the normalized text, not characters: an id of 32 "é" is 64 bytes and
    // fits, one of 33 is 66 bytes and drops the card.
    if (card.id.size() > 64 || card.kind.size() > 32) continue;
    // Options that are missing or not an object leave the card with none. Unlike a bad span, they
    // do not drop it.
    if (const StrictJsonValue* o = find_member(m, "options"); o != nullptr && o->is_object()) {
      card.options = read_home_card_options(o->as_object());
    }
    card.span = span;
    out.value.push_back(std::move(card));
  }
  out.consumed = doc.consumed;
  return out;
}

PrefsResult<MemberRead<std::optional<std::vector<HomeCard>>>> read_home_cards_member(std::string_view inner,
                                                                                    size_t cursor) {
  using Out = MemberRead<std::optional<std::vector<HomeCard>>>;
  const auto at = find_member_value(inner, cursor, "home_cards");
  // Returns nullopt rather than an empty list, so a document without the key stays distinct from
  // one that stores [].
  if (!at) return Out{std::nullopt, cursor};
  auto cards = read_home_cards(inner.substr(*at));
  if (!cards) return decode_error();
  return Out{std::move(cards->value), *at + cards->consumed};
}

// --- Colour groups -------------------------------------------------------------

void write_color_groups_canonical_json(JsonBuffer& out, const std::vector<ColorGroup>& groups) {
  // The array is built in its own buffer and then appended in one step. The reserve of 96 bytes
  // per group is a starting size, not a limit.
  JsonBuffer buf;
  buf.reserve(std::max<size_t>(96, 96 * groups.size()));
  buf.push_back('[');
  for (size_t i = 0; i < groups.size(); ++i) {
    const ColorGroup& g = groups[i];
    if (i != 0) buf.push_back(',');
    buf.push_back('{');
    // The five keys are written in ascending byte order, which differs from the order in which
    // read_color_groups looks them up. Lookup is by name, so the reader does not depend on it.
    append_key(buf, "color");
    write_nfc_string(buf, g.color);
    buf.push_back(',');
    append_key(buf, "enabled");
    buf.append(g.enabled ? "true" : "false");
    buf.push_back(',');
    append_key(buf, "filter");
    write_saved_view_filter_json(buf, g.filter);
    buf.push_back(',');
    append_key(buf, "id");
    write_nfc_string(buf, g.id);
    buf.push_back(',');
    append_key(buf, "name");
    write_nfc_string(buf, g.name);
    buf.push_back('}');
  }
  buf.push_back(']');
  out.append(buf);
}

// Strict where the home card reader is lenient: one element with a missing or wrongly typed member
// refuses the whole list. Texts are stored as read, and normalizing is left to the writer.
EmbeddedResult<Parsed<std::vector<ColorGroup>>> read_color_groups(std::string_view text) {
  size_t consumed = 0;
  const StrictJsonValue value = TRY(read_strict(text, 64, false, consumed));
  if (!value.is_array()) return err(EmbeddedReadError::WrongType);
  Parsed<std::vector<ColorGroup>> out;
  for (const auto& e : value.as_array()) {
    if (!e.is_object()) return err(EmbeddedReadError::WrongType);
    const auto& m = e.as_object();
    ColorGroup g;
    g.id = TRY(read_string_member(m, "id"));
    g.name = TRY(read_string_member(m, "name"));
    g.color = TRY(read_string_member(m, "color"));
    const StrictJsonValue* enabled = find_member(m, "enabled");
    if (enabled == nullptr) return err(EmbeddedReadError::MissingField);
    if (!enabled->is_bool()) return err(EmbeddedReadError::WrongType);
    g.enabled = enabled->as_bool();
    const StrictJsonValue* filter = find_member(m, "filter");
    if (filter == nullptr) return err(EmbeddedReadError::MissingField);
    // The filter is a tree of its own, and its reader starts counting at 0 for the root node.
    g.filter = TRY(read_filter_node(*filter, 0));
    out.value.push_back(std::move(g));
  }
  out.consumed = consumed;
  return out;
}

PrefsResult<MemberRead<std::vector<ColorGroup>>> read_color_groups_member(std::string_view inner, size_t cursor) {
  const auto at = find_member_value(inner, cursor, "color_groups");
  if (!at) return MemberRead<std::vector<ColorGroup>>{{}, cursor};
  auto groups = read_color_groups(inner.substr(*at));
  if (!groups) return decode_error();
  return MemberRead<std::vector<ColorGroup>>{std::move(groups->value), *at + groups->consumed};
}

// --- Paired extensions ---------------------------------------------------------

void write_paired_extensions_canonical_json(JsonBuffer& out, const std::vector<PairedExtension>& extensions) {
  // Ordered by the NFC texts that are written, so a second write of what is
  // read back keeps the order.
  struct Entry {
    std::string extension_id;
    std::string token_value;
    // Points into the caller's list, which stays unchanged for the whole call. Sorting moves the
    // entries, not the records.
    const PairedExtension* record;
  };
  std::vector<Entry> entries;
  entries.reserve(extensions.size());
  for (const auto& e : extensions)
    entries.push_back({normalize_nfc(e.extension_id), normalize_nfc(e.token_value), &e});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // The id decides first and the token breaks ties, so two pairings of one extension get a fixed
    // order whatever their order in memory. Entries equal in both are kept, in their given order.
    if (a.extension_id != b.extension_id) return json_byte_less(a.extension_id, b.extension_id);
    return json_byte_less(a.token_value, b.token_value);
  });
  JsonBuffer buf;
  buf.reserve(std::max<size_t>(96, 96 * entries.size()));
  buf.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) buf.push_back(',');
    buf.push_back('{');
    append_key(buf, "extension_id");
    write_canonical_json_string(buf, entries[i].extension_id);
    // An unset time leaves the key out instead of writing null. The comma before "revoked" is
    // outside this test because "extension_id" precedes it either way.
    if (entries[i].record->paired_at) {
      buf.push_back(',');
      append_key(buf, "paired_at");
      write_json_u64(buf, *entries[i].record->paired_at);
    }
    buf.push_back(',');
    append_key(buf, "revoked");
    buf.append(entries[i].record->revoked ? "true" : "false");
    buf.push_back(',');
    append_key(buf, "token_value");
    write_canonical_json_string(buf, entries[i].token_value);
    buf.push_back('}');
  }
  buf.push_back(']');
  out.append(buf);
}

EmbeddedResult<Parsed<std::vector<PairedExtension>>> read_paired_extensions(std::string_view text) {
  size_t consumed = 0;
  // Large unsigned numbers are allowed here, unlike for colour groups, because "paired_at" is
  // written as a full 64-bit number.
  const StrictJsonValue value = TRY(read_strict(text, 8, true, consumed));
  if (!value.is_array()) return err(EmbeddedReadError::WrongType);
  Parsed<std::vector<PairedExtension>> out;
  for (const auto& e : value.as_array()) {
    if (!e.is_object()) return err(EmbeddedReadError::WrongType);
    const auto& m = e.as_object();
    PairedExtension p;
    p.extension_id = TRY(read_string_member(m, "extension_id"));
    p.token_value = TRY(read_string_member(m, "token_value"));
    const StrictJsonValue* revoked = find_member(m, "revoked");
    if (revoked == nullptr) return err(EmbeddedReadError::MissingField);
    if (!revoked->is_bool()) return err(EmbeddedReadError::WrongType);
    p.revoked = revoked->as_bool();
    if (const StrictJsonValue* at = find_member(m, "paired_at")) {
      if (!at->is_number()) return err(EmbeddedReadError::WrongType);
      // A negative time is accepted but not stored, so the record reads as having no pairing time.
      // A value that is not a number refuses the whole list.
      if (!at->as_number().negative) p.paired_at = at->as_number().magnitude;
    }
    out.value.push_back(std::move(p));
  }
  out.consumed = consumed;
  return out;
}

// A missing key gives an empty list, so the caller cannot tell it from a stored [].
PrefsResult<MemberRead<std::vector<PairedExtension>>> read_paired_extensions_member(std::string_view inner,
                                                                                   size_t cursor) {
  const auto at = find_member_value(inner, cursor, "paired_extensions");
  if (!at) return MemberRead<std::vector<PairedExtension>>{{}, cursor};
  auto list = read_paired_extensions(inner.substr(*at));
  if (!list) return decode_error();
  return MemberRead<std::vector<PairedExtension>>{std::move(list->value), *at + list->consumed};
}

// This form is separate from the canonical text: it carries no token_value, and an unset pairing
// time appears as null rather than as a missing key. Texts are copied without normalizing.
nlohmann::json paired_extension_to_value(const PairedExtension& e) {
  nlohmann::json v = nlohmann::json::object();
  v["extension_id"] = e.extension_id;
  v["revoked"] = e.revoked;
  v["paired_at"] = e.paired_at ? nlohmann::json(*e.paired_at) : nlohmann::json(nullptr);
  return v;
}

// Keeps the list's own order, without the sort of the canonical writer, and gives [] for an empty
// list.
nlohmann::json paired_extensions_to_value(const std::vector<PairedExtension>& extensions) {
  nlohmann::json v = nlohmann::json::array();
  for (const auto& e : extensions) v.push_back(paired_extension_to_value(e));
  return v;
}

}  // namespace zuvo
