// Form checks of single preference values and small value builders shared by
// the setters. Lengths are UTF-8 bytes; white space is Unicode White_Space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/prefs.h"

namespace zuvo::prefs {

// Trimmed: 36 bytes, exactly four '-', a hyphenated 8-4-4-4-12 UUID (hex digits
// of either case).
bool is_uuid_text(std::string_view text);
// 1..64 bytes; first [a-z0-9], then [a-z0-9-].
bool is_valid_setting_id(std::string_view text);
// "calendars.<id>.<field>": split at the last '.', the id non-empty.
std::optional<std::pair<std::string, std::string>> split_calendar_setting_key(std::string_view key);
// A calendar name: 1..255 bytes, already trimmed, not "." or "..", no trailing
// '.', no '/', no control character.
bool calendar_setting_forward(std::string_view text);
// "15m", "2h", "1d": 1 to 4 digits (a lone digit not '0') and a unit of either case.
bool is_valid_offset_text(std::string_view text);
// "HH:MM", 00..23 and 00..59.
bool is_valid_hhmm(std::string_view text);
// Optional sign, at least one digit, nothing else, within signed 64 bits.
bool parse_signed_int(std::string_view text);
// (device id, trimmed name): the id is 32 of [0-9a-f], the trimmed name not empty.
std::optional<std::pair<std::string, std::string>> device_name_fields(std::string device_id, std::string name);
// Alias of device_name_fields used by the device-name writer.
std::optional<std::pair<std::string, std::string>> validate_device_name_request(std::string device_id,
                                                                                std::string name);
// device_names holds a name for exactly this id whose trimmed form is not empty.
bool device_has_name(const Prefs& prefs, std::string_view device_id);
bool has_device_name(const Prefs& prefs, std::string_view device_id);
// At most 64 cards; per card id 1..64, kind 1..32, span 1..4, at most 8
// options with distinct keys of 1..32 bytes and values of at most 1,024;
// all option texts together at most 8,192 bytes.
bool validate_home_cards(const std::vector<HomeCard>& cards);
// An outside connection's name in NFC; none when that is empty.
std::optional<std::string> fold_name(std::string_view name);
// text + "@device".
std::string append_device_suffix(std::string_view text);
// The platform written into exported view manifests.
std::string_view platform_name();

}  // namespace zuvo::prefs
