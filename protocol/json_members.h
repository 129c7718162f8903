// Reading a JSON object of known members (the sync server's replies, the
// small JSON records on disk): each member at most once, in any order, unknown
// ones skipped; a required member that is missing, or trailing text, refuses
// the whole object.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/result.h"

namespace zuvo {

using MemberRead = std::function<Result<void, JsonReadError>(JsonReader&)>;
struct Member {
  std::string_view name;
  bool required;
  MemberRead read;
  bool seen = false;
};

// One object at the reader's position (what follows is the caller's).
Result<void, JsonReadError> read_members(JsonReader& r, std::span<Member> members);
// The whole text is one such object.
bool read_object_text(std::string_view text, std::span<Member> members);
// The same record as an object, or as the positional array of its values
// in the order of `members`, which may stop early only where the rest are
// optional (a missing required value, or one too many, refuses it).
Result<void, JsonReadError> read_record(JsonReader& r, std::span<Member> members);
bool read_record_text(std::string_view text, std::span<Member> members);

// Readers that store the value (a null where one is expected refuses).
MemberRead text_into(std::string& out);
MemberRead bool_into(bool& out);
MemberRead u64_into(uint64_t& out);
MemberRead u32_into(uint32_t& out);

}  // namespace zuvo
