// Merges of the chats catalog, conversations and the agent-memory catalog.
#include "core/plugins/sync/planes/ai_merge.h"

#include <set>

namespace zuvo::sync {
namespace {

// -1, 0, 1; an absent text is below any present one.
int cmp_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent texts are equal. An absent text against "" gives -1, so even an empty text ranks
  // above none.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  int c = a->compare(*b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
int cmp_text(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
// Compares instead of subtracting, because an unsigned difference would wrap: 1 - 2 is a huge
// positive number.
int cmp_u64(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int cmp_bool(bool a, bool b) { return cmp_u64(a, b); }

// True when the remote entry wins.
bool chats_remote_wins(const chats::ConversationEntry& l, const chats::ConversationEntry& r) {
  // The version outranks everything else, so a live entry at version 3 beats a deletion at version
  // 2. With equal versions a deletion beats a live entry. The remaining fields only break ties, by
  // the same rule whichever side is called local, so two devices that merge in opposite directions
  // pick the same values.
  if (l.version != r.version) return r.version > l.version;
  if (l.deleted_at.has_value() != r.deleted_at.has_value()) return r.deleted_at.has_value();
  int c = 0;
  if (!l.deleted_at) {
    // The list holds finished results, most important first, and the first nonzero one decides.
    // Changing the order changes which entry wins.
    for (int step : {cmp_u64(r.updated_at, l.updated_at), cmp_text(r.title, l.title),
                     cmp_u64(r.created_at, l.created_at), cmp_text(r.note_id, l.note_id),
                     cmp_text(r.folder, l.folder)})
      if ((c = step) != 0) break;
  } else {
    // Both deletion times exist here: the presence test above has returned already if only one
    // side had one, and this branch excludes neither having one.
    for (int step : {cmp_u64(*r.deleted_at, *l.deleted_at), cmp_u64(r.created_at, l.created_at),
                     cmp_u64(r.updated_at, l.updated_at), cmp_text(r.title, l.title),
                     cmp_text(r.note_id, l.note_id), cmp_text(r.folder, l.folder)})
      if ((c = step) != 0) break;
  }
  // A full tie keeps the local entry, since the remote has to be strictly greater.
  return c > 0;
}

// Uses the same ranking as the chats, with other tie-breakers. If the times are equal, a
// quarantined entry beats one that is not, because true ranks above false.
bool memory_remote_wins(const agent_memory::MemoryEntryRow& l, const agent_memory::MemoryEntryRow& r) {
  if (l.version != r.version) return r.version > l.version;
  if (l.deleted_at.has_value() != r.deleted_at.has_value()) return r.deleted_at.has_value();
  int c = 0;
  if (!l.deleted_at) {
    for (int step : {cmp_u64(r.updated_at, l.updated_at), cmp_u64(r.created_at, l.created_at),
                     cmp_bool(r.quarantined, l.quarantined), cmp_text(r.origin, l.origin)})
      if ((c = step) != 0) break;
  } else {
    for (int step : {cmp_u64(*r.deleted_at, *l.deleted_at), cmp_u64(r.created_at, l.created_at),
                     cmp_u64(r.updated_at, l.updated_at), cmp_bool(r.quarantined, l.quarantined),
                     cmp_text(r.origin, l.origin)})
      if ((c = step) != 0) break;
  }
  return c > 0;
}

// Builds the union of both maps, so a key found on one side only is kept. A deletion therefore
// can't be expressed by leaving an entry out; it has to travel as an entry with a deletion time.
template <typename Map, typename Wins>
Map merge_maps(const Map& local, const Map& remote, Wins remote_wins) {
  Map out = local;
  for (const auto& [key, r] : remote) {
    auto it = out.find(key);
    if (it == out.end()) out.emplace(key, r);
    else if (remote_wins(it->second, r)) it->second = r;
  }
  return out;
}

// Only "applied" and "rejected" count as outcomes. Any other text, type or missing level reads as
// none, so it can't override a decided outcome from the other side.
std::optional<std::string> turn_outcome(const nlohmann::json& turn) {
  if (!turn.is_object()) return std::nullopt;
  auto s = turn.find("agentSummary");
  if (s == turn.end() || !s->is_object()) return std::nullopt;
  auto o = s->find("outcome");
  if (o == s->end() || !o->is_string()) return std::nullopt;
  const std::string& v = o->get_ref<const std::string&>();
  if (v != "applied" && v != "rejected") return std::nullopt;
  return v;
}

}  // namespace

chats::ChatsCatalog merge_chats_catalog(const chats::ChatsCatalog& local, const chats::ChatsCatalog& remote) {
  return merge_maps(local, remote, chats_remote_wins);
}

agent_memory::MemoryCatalog merge_memory_catalog(const agent_memory::MemoryCatalog& local,
                                                 const agent_memory::MemoryCatalog& remote) {
  return merge_maps(local, remote, memory_remote_wins);
}

// One element without a text id fails the whole array, so on success ids[i] belongs to array[i].
// An empty array gives an empty list, not none.
std::optional<std::vector<std::string>> collect_id_fields(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return std::nullopt;
  out.reserve(array.size());
  for (const auto& e : array) {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) return std::nullopt;
    out.push_back(id->get<std::string>());
  }
  return out;
}

void ConversationDoc::wipe() noexcept {
  wipe_json(doc);
  if (title) wipe_string(*title);
}

ConversationDoc& ConversationDoc::operator=(ConversationDoc&& o) noexcept {
  // Without this test a self-assignment would wipe the document it is meant to keep.
  if (this != &o) {
    // The old plaintext is wiped first, because the assignments below would release or overwrite
    // its memory as it is.
    wipe();
    doc = std::move(o.doc);
    turn_ids = std::move(o.turn_ids);
    title = std::move(o.title);
    // A short title stays in the moved-from text's own buffer.
    if (o.title) wipe_string(*o.title);
  }
  return *this;
}

ConversationDoc::~ConversationDoc() { wipe(); }

std::optional<ConversationDoc> read_conversation_doc(std::string_view plaintext) {
  WipedJson<> parsed(nlohmann::json::parse(plaintext, nullptr, false));
  nlohmann::json& doc = parsed.value;
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto turns = doc.find("turns");
  if (turns == doc.end() || !turns->is_array()) return std::nullopt;
  auto ids = collect_id_fields(*turns);
  if (!ids) return std::nullopt;
  std::optional<ConversationDoc> out(std::in_place);
  out->turn_ids = std::move(*ids);
  // A title of another type is ignored and does not make the document unreadable.
  if (auto t = doc.find("title_derived_from"); t != doc.end() && t->is_string()) out->title = t->get<std::string>();
  // Moved last, because the ids and the title above are read from doc.
  out->doc = std::move(doc);
  return out;
}

// Keeps the common prefix as it is and then merges the two tails by always taking the smaller
// head. With local [b, a, d] and remote [b, a, c] the prefix is b, a and the result is b, a, c, d.
// The tails are not sorted, so each side keeps its own order: [z, a] and [m] give m, z, a.
std::vector<std::string> merge_conversation_turns(const std::vector<std::string>& local,
                                                  const std::vector<std::string>& remote) {
  size_t p = 0;
  while (p < local.size() && p < remote.size() && local[p] == remote[p]) ++p;
  std::vector<std::string> out;
  // The shared prefix is counted once. In the example above that is 3 + 3 - 2 = 4, and no merge
  // needs more room.
  out.reserve(local.size() + remote.size() - p);
  out.insert(out.end(), local.begin(), local.begin() + static_cast<std::ptrdiff_t>(p));
  size_t i = p, j = p;
  while (i < local.size() && j < remote.size()) {
    int c = local[i].compare(remote[j]);
    if (c > 0) {
      out.push_back(remote[j++]);
    } else if (c < 0) {
      out.push_back(local[i++]);
    } else {
      // Equal heads are one turn known to both sides, so it is added once and both positions move
      // on.
      out.push_back(local[i++]);
      ++j;
    }
  }
  // At least one of these two ranges is empty, because the loop ends when either side runs out.
  out.insert(out.end(), local.begin() + static_cast<std::ptrdiff_t>(i), local.end());
  out.insert(out.end(), remote.begin() + static_cast<std::ptrdiff_t>(j), remote.end());
  return out;
}

// Starts from the local turn and brings over only the outcome, so where the turns differ
// otherwise, the local content stays.
nlohmann::json merge_turn_outcome(const nlohmann::json& local, const nlohmann::json& remote) {
  auto a = turn_outcome(local), b = turn_outcome(remote);
  std::optional<std::string> chosen;
  // "applied" sorts before "rejected", so the minimum picks "applied" when the sides disagree,
  // whichever side said it.
  if (a && b) chosen = std::min(*a, *b);
  else if (a) chosen = a;
  else if (b) chosen = b;
  nlohmann::json out = local;
  if (!chosen) return out;
  if (out.is_object()) {
    auto s = out.find("agentSummary");
    if (s != out.end() && s->is_object()) {
      (*s)["outcome"] = *chosen;
    } else if (remote.is_object() && remote.contains("agentSummary")) {
      // Without a local summary object the outcome can only have come from the remote turn, so its
      // whole summary is taken. The contains test is needed because reading a missing key from a
      // const object is undefined.
      out["agentSummary"] = remote["agentSummary"];
    }
  }
  return out;
}

nlohmann::json build_conversation_doc(nlohmann::json turns, const std::optional<std::string>& title) {
  nlohmann::json doc = nlohmann::json::object();
  doc["turns"] = std::move(turns);
  if (title) doc["title_derived_from"] = *title;
  return doc;
}

// Merges the id lists first and then looks up each turn by its id. The maps hold pointers into
// both documents, so neither may change while this runs. Without a local document the local list
// is empty and the result follows the remote order.
MergedConversation merge_conversation(const std::optional<ConversationDoc>& local, const ConversationDoc& remote) {
  std::map<std::string, const nlohmann::json*> local_turns, remote_turns;
  static const std::vector<std::string> kNone;
  if (local) {
    const auto& t = local->doc["turns"];
    // Relies on turn_ids and "turns" having the same length and order, as read_conversation_doc
    // leaves them. If an id repeats, the later turn replaces the earlier one in the map.
    for (size_t i = 0; i < local->turn_ids.size(); ++i) local_turns[local->turn_ids[i]] = &t[i];
  }
  const auto& rt = remote.doc["turns"];
  for (size_t i = 0; i < remote.turn_ids.size(); ++i) remote_turns[remote.turn_ids[i]] = &rt[i];
  auto ids = merge_conversation_turns(local ? local->turn_ids : kNone, remote.turn_ids);
  nlohmann::json turns = nlohmann::json::array();
  for (const auto& id : ids) {
    auto l = local_turns.find(id);
    // Each id comes from one of the two lists, so one that is missing locally is certain to be
    // found here.
    auto r = remote_turns.find(id);
    if (l != local_turns.end() && r != remote_turns.end()) turns.push_back(merge_turn_outcome(*l->second, *r->second));
    else if (l != local_turns.end()) turns.push_back(*l->second);
    else turns.push_back(*r->second);
  }
  // A local title wins even over a different remote one; the remote title is used only when there
  // is no local one.
  const std::optional<std::string>& title = local && local->title ? local->title : remote.title;
  // The second document is the remote side rebuilt from its turns and title alone. It has the same
  // shape as the merged one, and other top-level members of the remote document are left out of
  // both.
  return MergedConversation(build_conversation_doc(std::move(turns), title), build_conversation_doc(rt, remote.title));
}

SecretBytes serialize_conversation_doc(const nlohmann::json& doc) { return dump_json_secret(doc); }

}  // namespace zuvo::sync
