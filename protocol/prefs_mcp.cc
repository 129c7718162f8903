// MCP grants and access requests of the preferences document.
#include "protocol/prefs_mcp.h"

#include <algorithm>

namespace zuvo {
namespace {

// Writes two kinds of record as compact JSON text, reads them back and turns them into nlohmann
// values. The writers put member keys in byte order and leave out several members that hold their
// default; the readers start from those same defaults, so both sides must change together. Each
// single-record reader gives read_compact_object a callback that stores one member by key, then
// checks that the required members turned up. The two member readers find their key from a cursor,
// loop over the records and return the cursor just past the closing bracket. One bad record fails
// the whole member.
void write_grant(JsonBuffer& out, const McpConnectionGrant& g) {
  out.push_back('{');
  append_key(out, "approved_at");
  write_json_u64(out, g.approved_at);
  const auto set_member = [&](std::string_view key, const std::vector<std::string>& set, bool always) {
    if (set.empty() && !always) return;
    out.push_back(',');
    append_key(out, key);
    write_string_set_canonical_json(out, set);
  };
  // The reader refuses a folders-model grant naming excluded or write
  // folders or disabled verbs, so they are never written in that model.
  const bool exclude = g.model == McpScopeModel::Exclude;
  if (exclude) set_member("disabled_verbs", g.disabled_verbs, false);
  if (exclude) {
    set_member("excluded_folders", g.excluded_folders, false);
  } else {
    // Written even when empty, since read_mcp_grant refuses a grant of this model that lacks the
    // key.
    set_member("folders", g.folders, true);
  }
  // An absent time leaves the key out; a null here would be refused by parse_prefs_u64 on the way
  // back.
  if (g.last_used_at) {
    out.push_back(',');
    append_key(out, "last_used_at");
    write_json_u64(out, *g.last_used_at);
  }
  // The folders model goes unnamed, because a grant without this key reads back with the struct's
  // default model.
  if (exclude) out.append(",\"model\":\"exclude\"");
  if (exclude) set_member("write_folders", g.write_folders, false);
  out.push_back('}');
}

// Members of an object in any order, each once, each followed by "," or
// "}". `read_member` reads the value of one key at the given offset and
// returns the bytes it took, or nullopt for an unknown key or a bad value.
template <typename ReadMember>
std::optional<size_t> read_compact_object(std::string_view text, ReadMember read_member) {
  // The loop below wants a key straight away, so "{}" is refused, and so is a comma with no member
  // after it.
  if (text.empty() || text[0] != '{') return std::nullopt;
  size_t i = 1;
  std::vector<std::string> seen;
  for (;;) {
    auto key = parse_prefs_string(text.substr(i));
    if (!key) return std::nullopt;
    // A repeated key fails the object instead of replacing the earlier value. The linear search is
    // enough for records with a handful of keys.
    if (std::find(seen.begin(), seen.end(), key->value) != seen.end()) return std::nullopt;
    i += key->consumed;
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    // The callback sees all the text left, not just its value, so the byte count it returns is
    // what moves the cursor on. The separator check below then catches a value that stopped early,
    // such as 12 read from "12.5".
    const auto took = read_member(key->value, text.substr(i));
    if (!took) return std::nullopt;
    seen.push_back(std::move(key->value));
    i += *took;
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] == '}') return i + 1;
    return std::nullopt;
  }
}

}  // namespace

std::string_view mcp_request_kind_text(McpRequestKind kind) {
  // read_mcp_request accepts exactly these two words, and the request writer spells "read" as a
  // literal, so a change of wording has to reach all three places.
  return kind == McpRequestKind::Read ? "read" : "write";
}

std::string_view mcp_scope_model_text(McpScopeModel model) {
  return model == McpScopeModel::Exclude ? "exclude" : "folders";
}

void write_mcp_grants_canonical_json(JsonBuffer& out, const McpGrants& grants) {
  std::map<std::string, const McpConnectionGrant*> nfc;
  // Normalizing can change the order of names, so they are sorted again by their NFC form. For
  // example "e" plus a combining acute (65 CC 81) comes before the single letter (C3 A9); both
  // become C3 A9, and the second one's grant replaces the first. The map holds pointers into
  // `grants`, which outlives it.
  for (const auto& [name, grant] : grants) nfc.insert_or_assign(normalize_nfc(name), &grant);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, grant] : nfc) {
    if (!first) out.push_back(',');
    first = false;
    write_canonical_json_string(out, name);
    out.push_back(':');
    write_grant(out, *grant);
  }
  out.push_back('}');
}

std::optional<Parsed<McpConnectionGrant>> read_mcp_grant(std::string_view text) {
  McpConnectionGrant g;
  bool has_model = false, has_folders = false, has_excluded = false, has_write = false, has_verbs = false,
       has_approved = false;
  // The flag records that the key was present, which the vector alone cannot tell: an empty
  // "excluded_folders" list still makes a folders-model grant invalid.
  const auto read_set = [](std::string_view v, std::vector<std::string>& into, bool& flag) -> std::optional<size_t> {
    auto l = parse_prefs_string_list(v);
    if (!l) return std::nullopt;
    into = sorted_string_list(l->value);
    flag = true;
    return l->consumed;
  };
  const auto end = read_compact_object(text, [&](const std::string& key, std::string_view v) -> std::optional<size_t> {
    if (key == "model") {
      auto s = parse_prefs_string(v);
      if (!s) return std::nullopt;
      if (s->value == "folders") {
        g.model = McpScopeModel::Folders;
      } else if (s->value == "exclude") {
        g.model = McpScopeModel::Exclude;
      } else {
        return std::nullopt;
      }
      has_model = true;
      return s->consumed;
    }
    if (key == "folders") return read_set(v, g.folders, has_folders);
    if (key == "excluded_folders") return read_set(v, g.excluded_folders, has_excluded);
    if (key == "write_folders") return read_set(v, g.write_folders, has_write);
    if (key == "disabled_verbs") return read_set(v, g.disabled_verbs, has_verbs);
    if (key == "approved_at" || key == "last_used_at") {
      auto n = parse_prefs_u64(v);
      if (!n) return std::nullopt;
      if (key == "approved_at") {
        g.approved_at = n->value;
        has_approved = true;
      } else {
        g.last_used_at = n->value;
      }
      return n->consumed;
    }
    return std::nullopt;
  });
  // The model rules wait until the whole object is read, because "model" may come after the lists
  // it governs. Only "approved_at" is required in both models.
  if (!end || !has_approved) return std::nullopt;
  if (has_model && g.model == McpScopeModel::Exclude) {
    if (has_folders) return std::nullopt;
  } else {
    // Reached when the model is named "folders" or not named at all; the two read the same.
    if (!has_folders || has_excluded || has_write || has_verbs) return std::nullopt;
  }
  return Parsed<McpConnectionGrant>{std::move(g), *end};
}

PrefsResult<MemberRead<McpGrants>> read_mcp_grants_member(std::string_view inner, size_t cursor) {
  const auto fail = std::unexpected(PrefsParseError::Decode);
  const auto at = find_member_value(inner, cursor, "mcp_connections");
  // Absence is not an error: the result is empty and the cursor stays, so a later search starts
  // from the same place.
  if (!at) return MemberRead<McpGrants>{{}, cursor};
  const std::string_view v = inner.substr(*at);
  if (v.empty() || v[0] != '{') return fail;
  McpGrants grants;
  size_t i = 1;
  // The loop needs at least one entry, so the empty object is handled here; its two bytes give the
  // + 2.
  if (i < v.size() && v[i] == '}') return MemberRead<McpGrants>{{}, *at + 2};
  for (;;) {
    auto name = parse_prefs_string(v.substr(i));
    if (!name) return fail;
    i += name->consumed;
    if (i >= v.size() || v[i] != ':') return fail;
    ++i;
    auto grant = read_mcp_grant(v.substr(i));
    if (!grant) return fail;
    i += grant->consumed;
    // A repeated name replaces the earlier grant, unlike a repeated key inside a grant. Names are
    // stored as read, without normalizing.
    grants.insert_or_assign(std::move(name->value), std::move(grant->value));
    if (i >= v.size()) return fail;
    if (v[i] == ',') {
      ++i;
      continue;
    }
    // `i` counts from the start of the value, so `*at` is added to give an offset into `inner`.
    if (v[i] == '}') return MemberRead<McpGrants>{std::move(grants), *at + i + 1};
    return fail;
  }
}

void write_mcp_requests_canonical_json(JsonBuffer& out, const std::vector<McpAccessRequest>& requests) {
  std::vector<McpAccessRequest> copies = requests;
  for (auto& r : copies) {
    // Normalizing must come before the sort, so that requests differing only in their Unicode form
    // end up side by side and the duplicate check below can see them.
    r.connection = normalize_nfc(r.connection);
    r.folder = normalize_nfc(r.folder);
    r.summary = normalize_nfc(r.summary);
  }
  std::stable_sort(copies.begin(), copies.end(), [](const McpAccessRequest& a, const McpAccessRequest& b) {
    if (a.connection != b.connection) return json_byte_less(a.connection, b.connection);
    if (a.folder != b.folder) return json_byte_less(a.folder, b.folder);
    if (a.verb != b.verb) return json_byte_less(a.verb, b.verb);
    // Time comes last so that the earliest request leads its group; with equal times the stable
    // sort keeps list order, and the first in the list wins.
    return a.requested_at < b.requested_at;
  });
  out.push_back('[');
  const McpAccessRequest* kept = nullptr;
  for (const auto& r : copies) {
    // Comparing with the last written request is enough, as equal ones are adjacent. With times 9
    // and 5 for one connection, folder and verb, 5 is written and 9 skipped. Kind and summary are
    // not compared, so a read and a write request that share the other three collapse into one.
    if (kept != nullptr && kept->connection == r.connection && kept->folder == r.folder && kept->verb == r.verb)
      continue;
    if (kept != nullptr) out.push_back(',');
    kept = &r;
    out.push_back('{');
    append_key(out, "connection");
    write_canonical_json_string(out, r.connection);
    out.push_back(',');
    append_key(out, "folder");
    write_canonical_json_string(out, r.folder);
    // Write is the default kind on reading and is left out; the same holds for an empty summary
    // below.
    if (r.kind == McpRequestKind::Read) out.append(",\"kind\":\"read\"");
    out.push_back(',');
    append_key(out, "requested_at");
    write_json_u64(out, r.requested_at);
    if (!r.summary.empty()) {
      out.push_back(',');
      append_key(out, "summary");
      write_canonical_json_string(out, r.summary);
    }
    out.push_back(',');
    append_key(out, "verb");
    write_canonical_json_string(out, r.verb);
    out.push_back('}');
  }
  out.push_back(']');
}

std::optional<Parsed<McpAccessRequest>> read_mcp_request(std::string_view text) {
  McpAccessRequest r;
  bool has_connection = false, has_folder = false, has_time = false, has_verb = false;
  const auto end = read_compact_object(text, [&](const std::string& key, std::string_view v) -> std::optional<size_t> {
    // The one numeric member is taken first, since the other keys all hold strings and share the
    // parse that follows.
    if (key == "requested_at") {
      auto n = parse_prefs_u64(v);
      if (!n) return std::nullopt;
      r.requested_at = n->value;
      has_time = true;
      return n->consumed;
    }
    auto s = parse_prefs_string(v);
    if (!s) return std::nullopt;
    if (key == "connection") {
      r.connection = std::move(s->value);
      has_connection = true;
    } else if (key == "folder") {
      r.folder = std::move(s->value);
      has_folder = true;
    } else if (key == "summary") {
      r.summary = std::move(s->value);
    } else if (key == "verb") {
      r.verb = std::move(s->value);
      has_verb = true;
    } else if (key == "kind") {
      if (s->value == "read") {
        r.kind = McpRequestKind::Read;
      } else if (s->value == "write") {
        r.kind = McpRequestKind::Write;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    return s->consumed;
  });
  // "kind" and "summary" may be missing and then keep their defaults, matching what the writer
  // omits.
  if (!end || !has_connection || !has_folder || !has_time || !has_verb) return std::nullopt;
  return Parsed<McpAccessRequest>{std::move(r), *end};
}

PrefsResult<MemberRead<std::vector<McpAccessRequest>>> read_mcp_requests_member(std::string_view inner,
                                                                               size_t cursor) {
  using Out = MemberRead<std::vector<McpAccessRequest>>;
  const auto fail = std::unexpected(PrefsParseError::Decode);
  const auto at = find_member_value(inner, cursor, "mcp_write_requests");
  if (!at) return Out{{}, cursor};
  const std::string_view v = inner.substr(*at);
  if (v.empty() || v[0] != '[') return fail;
  std::vector<McpAccessRequest> list;
  size_t i = 1;
  if (i < v.size() && v[i] == ']') return Out{{}, *at + 2};
  for (;;) {
    auto r = read_mcp_request(v.substr(i));
    if (!r) return fail;
    i += r->consumed;
    // Requests keep their order and duplicates here; sorting and dropping happen only on writing.
    list.push_back(std::move(r->value));
    if (i >= v.size()) return fail;
    if (v[i] == ',') {
      ++i;
      continue;
    }
    if (v[i] == ']') return Out{std::move(list), *at + i + 1};
    return fail;
  }
}

nlohmann::json mcp_write_request_to_value(const McpAccessRequest& r) {
  nlohmann::json v = nlohmann::json::object();
  v["connection"] = r.connection;
  v["folder"] = r.folder;
  v["requested_at"] = r.requested_at;
  // Present even when empty, unlike in the canonical text.
  v["summary"] = r.summary;
  v["verb"] = r.verb;
  v["kind"] = mcp_request_kind_text(r.kind);
  return v;
}

nlohmann::json mcp_connection_grant_to_value(const McpConnectionGrant& g) {
  nlohmann::json v = nlohmann::json::object();
  v["model"] = mcp_scope_model_text(g.model);
  v["folders"] = g.folders;
  v["excluded_folders"] = g.excluded_folders;
  v["approved_at"] = g.approved_at;
  // Both arms are wrapped in json because a number and nullptr have no common type for the
  // conditional operator.
  v["last_used_at"] = g.last_used_at ? nlohmann::json(*g.last_used_at) : nlohmann::json(nullptr);
  v["write_folders"] = g.write_folders;
  v["disabled_verbs"] = g.disabled_verbs;
  return v;
}

}  // namespace zuvo
