// JSON forms of the index records: the decoders of the apply command's
// arguments and the writers of the query answers.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command_args.h"
#include "core/plugins/vault_indices/indices_store.h"

namespace zuvo::vault_indices {

// The framework's argument error: names the argument key and what failed.
struct ArgumentError {
  std::string message;
  bool operator==(const ArgumentError&) const = default;
};

template <typename T>
using Decoded = std::expected<T, ArgumentError>;

enum class VaultIndicesErrorKind : std::uint8_t {
  SlotNotUnlocked,
  InvalidVaultMeta,
  CalendarWindowUnreadable,
  CalendarWindowTooWide,
  CalendarZoneUnreadable,
  PersistIo,
};

struct VaultIndicesError {
  VaultIndicesErrorKind kind = VaultIndicesErrorKind::SlotNotUnlocked;
  std::uint32_t max_days = 0;  // CalendarWindowTooWide only
  bool operator==(const VaultIndicesError&) const = default;
};

// {"kind": name} plus {"detail": {"max_days": N}} for a too-wide window.
std::string error_record(const VaultIndicesError& error);

// Records given as an object (known keys, others skipped) or as an array of
// all their fields in order (flags may stop early).
Decoded<WikilinkEdge> decode_wikilink_edge(const nlohmann::json& v);
Decoded<TagEntry> decode_tag_entry(const nlohmann::json& v);
Decoded<PropertyEntry> decode_property_entry(const nlohmann::json& v);
Decoded<PropertyScalar> decode_property_scalar(const nlohmann::json& v);
// A list element of a property, {"type", "value"} or [type, value]: in an
// object a member of the wrong type is named before a missing one, in an
// array the elements in order before the length.
Result<PropertyScalar, RecordReadError> read_property_scalar(const nlohmann::json& v);
Decoded<TaskRecord> decode_task_record(const nlohmann::json& v);
Decoded<HeadingEntry> decode_heading_entry(const nlohmann::json& v);
Decoded<BlockAnchor> decode_block_anchor(const nlohmann::json& v);
Decoded<NoteDisplayFlags> decode_display_flags(const nlohmann::json& v);

struct ApplyArguments {
  std::string note_id;
  NoteIndices entry;
};
// The fourteen arguments of the apply command, in their decoding order.
Decoded<ApplyArguments> decode_apply_arguments(const nlohmann::json& args);

using CommandError = std::variant<ArgumentError, VaultIndicesError>;

// The apply and remove commands over an explicit state; `unlocked` is the
// focused slot check, made after the arguments decode.
// `nonce`: the note file's nonce the entry was made from, when known.
std::expected<void, CommandError> vault_indices_apply(VaultIndicesState& state, bool unlocked,
                                                      const nlohmann::json& args,
                                                      std::optional<EntryNonce> nonce = std::nullopt);
std::expected<void, CommandError> vault_indices_remove(VaultIndicesState& state, bool unlocked,
                                                       const nlohmann::json& args);

// Compact answers, keys in record order, every key written.
std::string write_note_summaries(const std::vector<NoteIndexSummary>& rows);
std::string write_tasks(const std::vector<IndexedTask>& rows);
std::string write_headings(const std::vector<IndexedHeading>& rows);
std::string write_block_anchors(const std::vector<IndexedBlockAnchor>& rows);
std::string write_edge_pairs(const std::vector<EdgePair>& pairs);
std::string write_edges(const std::vector<WikilinkEdge>& edges);
std::string write_backlinks(const std::vector<BacklinkCandidate>& rows);
std::string write_tag_tree(const std::vector<TagTreeNode>& nodes);
std::string write_property_pairs(const std::vector<PropertyPair>& pairs);
std::string write_texts(const std::vector<std::string>& texts);

}  // namespace zuvo::vault_indices
