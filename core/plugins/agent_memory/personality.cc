// The personality document's JSON form.
#include "core/plugins/agent_memory/personality.h"

#include <set>

#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/json_reader.h"

namespace zuvo::agent_memory {
namespace {

using Directives = std::vector<PersonalityDirective>;

// Reads one array element; an empty result makes decode_personality refuse the whole document. The
// two flags record which keys were seen, because an empty text or a stamp of 0 is a valid value.
std::optional<PersonalityDirective> read_directive(JsonReader& r) {
  PersonalityDirective d;
  bool text = false, stamp = false;
  if (!r.begin_object()) return std::nullopt;
  for (;;) {
    auto key = r.next_member();
    if (!key) return std::nullopt;
    // An empty outer optional is a read failure, an empty inner one the end of the object.
    if (!*key) break;
    if (**key == "text") {
      if (text) return std::nullopt;
      auto s = r.read_string();
      if (!s) return std::nullopt;
      d.text = std::move(*s);
      text = true;
    } else if (**key == "updated_at") {
      if (stamp) return std::nullopt;
      auto n = r.read_u64();
      if (!n) return std::nullopt;
      d.updated_at = *n;
      stamp = true;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  if (!text || !stamp) return std::nullopt;
  return d;
}

}  // namespace

std::string encode_personality(const Directives& directives) {
  std::string out = "{\"directives\":[";
  for (size_t i = 0; i < directives.size(); ++i) {
    // An empty list gives {"directives":[]}, which decodes to an empty list, not to none.
    if (i) out.push_back(',');
    out += "{\"text\":";
    write_canonical_json_string(out, directives[i].text);
    out += ",\"updated_at\":";
    write_json_u64(out, directives[i].updated_at);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::optional<Directives> decode_personality(ByteView bytes) {
  JsonReader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::optional<Directives> list;
  if (!r.begin_object()) return std::nullopt;
  for (;;) {
    auto key = r.next_member();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key != "directives") {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    // The optional also marks the key as seen: emplace engages it even for an empty array, so a
    // second "directives" is refused.
    if (list || !r.begin_array()) return std::nullopt;
    list.emplace();
    for (;;) {
      auto more = r.has_next_element();
      if (!more) return std::nullopt;
      if (!*more) break;
      auto d = read_directive(r);
      if (!d) return std::nullopt;
      list->push_back(std::move(*d));
    }
  }
  if (!list || !r.at_end()) return std::nullopt;
  return list;
}

PersonalityRead decode_personality_hex(const std::optional<std::string>& personality_hex) {
  if (!personality_hex || personality_hex->size() % 2) return PersonalityAbsent{};
  auto bytes = decode_hex_vec(*personality_hex);
  if (!bytes) return PersonalityAbsent{};
  // The decoded buffer moves into SecretBytes before parsing, so the plain text doesn't stay in an
  // ordinary one.
  SecretBytes plain = SecretBytes::adopt(std::move(*bytes));
  auto view = decode_personality(plain.view());
  // Good hex with the wrong content ends here: "7b7d" decodes to {}, which lacks "directives", so
  // it is invalid, while "7b7" has an odd length and counts as absent.
  if (!view) return PersonalityInvalid{};
  return std::move(*view);
}

}  // namespace zuvo::agent_memory
