// Known-member JSON objects.
#include "protocol/json_members.h"

namespace zuvo {

// Reads JSON records through a table of expected members, each with a callback that stores its
// value. Objects are matched by name and arrays by position, and the text wrappers also require
// that nothing follows. Values are stored as reading goes, so a refusal can leave some targets
// already changed. The seen flags are not reset, so each object read needs a table with them
// clear.
Result<void, JsonReadError> read_members(JsonReader& r, std::span<Member> members) {
  TRY_VOID(r.begin_object());
  while (auto key = TRY(r.next_member())) {
    Member* m = nullptr;
    for (auto& candidate : members)
      if (candidate.name == *key) m = &candidate;
    if (!m) {
      TRY_VOID(r.skip_value());
      continue;
    }
    // Tested before reading, so a second copy cannot overwrite the first value.
    if (m->seen) return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate member"));
    m->seen = true;
    TRY_VOID(m->read(r));
  }
  for (const auto& m : members)
    if (m.required && !m.seen) return std::unexpected(r.error(JsonReadErrorKind::InvalidType, "missing member"));
  return {};
}

bool read_object_text(std::string_view text, std::span<Member> members) {
  JsonReader r(text);
  return read_members(r, members) && r.at_end();
}

Result<void, JsonReadError> read_record(JsonReader& r, std::span<Member> members) {
  if (r.peek() != '[') return read_members(r, members);
  TRY_VOID(r.begin_array());
  size_t i = 0;
  while (TRY(r.has_next_element())) {
    // Checked before indexing: with three members, a fourth value stops here.
    if (i == members.size()) return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "too many values"));
    members[i].seen = true;
    TRY_VOID(members[i].read(r));
    ++i;
  }
  // Continues from the number of values read, so only members the array did not reach are
  // examined.
  for (; i < members.size(); ++i)
    if (members[i].required) return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "missing value"));
  return {};
}

bool read_record_text(std::string_view text, std::span<Member> members) {
  JsonReader r(text);
  return read_record(r, members) && r.at_end();
}

// The callback keeps a reference, so the target must outlive it.
MemberRead text_into(std::string& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    out = TRY(r.read_string());
    return {};
  };
}
MemberRead bool_into(bool& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    out = TRY(r.read_bool());
    return {};
  };
}
MemberRead u64_into(uint64_t& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    out = TRY(r.read_u64());
    return {};
  };
}
MemberRead u32_into(uint32_t& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    uint64_t v = TRY(r.read_u64());
    // Refuses 4,294,967,296, which the cast would turn into 0.
    if (v > UINT32_MAX) return std::unexpected(r.error(JsonReadErrorKind::InvalidType, "beyond 32 bits"));
    out = static_cast<uint32_t>(v);
    return {};
  };
}

}  // namespace zuvo
