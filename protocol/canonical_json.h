// Canonical JSON: the one text form of every record that is sealed, compared
// across devices, hashed or signed. Such text is read back with the strict
// tree reader of protocol/json_reader.h.
//
// Canonical form: members in ascending byte order of their keys, no
// whitespace, integers only as unsigned decimal, absent values left out,
// strings escaped by one fixed table (below), free texts, set elements and
// map keys in NFC where the record says so.
//
// String escapes: U+0008 \b, U+0009 \t, U+000A \n, U+000C \f, U+000D \r,
// quotation mark \", backslash \\, any other code below U+0020 as \u00xx
// (lowercase hex); everything else, U+007F, "/" and non-ASCII included, as
// its UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace zuvo {

// A value read from the start of a text and the number of bytes it took.
template <typename T>
struct Parsed {
  T value;
  size_t consumed = 0;
};

// Writers append to a caller-owned buffer and never fail.
using JsonBuffer = std::string;

// Appends the text as a quoted, escaped string. The text is not normalised.
// Ill-formed UTF-8 in the text is written as U+FFFD, so the output is always
// text the strict reader accepts.
void write_canonical_json_string(JsonBuffer& out, std::string_view text);

// Which code points below U+0020 a string writer gives a short escape; the
// others are \u00xx (lowercase hex). Quotation mark and backslash are always
// \" and \\.
enum class JsonControlEscapes : uint8_t {
  Short,     // \b \t \n \f \r: the canonical table
  LineFeed,  // \n only
  None,
};

// Appends the text as a quoted, escaped string. Every byte from U+0020 up
// (U+007F, "/" and bytes of ill-formed UTF-8 included) is copied as it is:
// checking or replacing ill-formed text is the caller's.
void write_json_string(JsonBuffer& out, std::string_view text, JsonControlEscapes controls = JsonControlEscapes::Short);

// Bytes write_canonical_json_string would append (quotes included).
size_t canonical_json_string_len(std::string_view text);

// Appends the value in decimal (no sign, no leading zeros, "0" for zero).
void write_json_u64(JsonBuffer& out, uint64_t value);

// Unicode Normalization Form C.
std::string normalize_nfc(std::string_view text);

// Each text in NFC, sorted ascending by bytes, duplicates removed.
std::vector<std::string> sorted_string_list(const std::vector<std::string>& texts);

// "[", each element in NFC written as a string, "," between, "]"; the order
// of the list is kept.
void write_string_list_canonical_json(JsonBuffer& out, const std::vector<std::string>& texts);

// sorted_string_list followed by the plain list form: the set form.
void write_string_set_canonical_json(JsonBuffer& out, const std::vector<std::string>& texts);

// Byte order of texts: unsigned bytes, position by position, a prefix first.
inline bool json_byte_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace zuvo
