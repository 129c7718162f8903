// One note's index entry as the interface computed it: links, tags,
// properties, tasks, headings, block anchors and display flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuvo::vault_indices {

// One link out of a note. Equality covers the byte range too, so the same link at another place in
// the text compares unequal.
struct WikilinkEdge {
  std::string target;
  std::string targetKind;
  // Backlink and orphan queries match links to notes by this key, not by `target`.
  std::string titleKey;
  std::optional<std::string> anchor;
  std::optional<std::string> blockId;
  std::optional<std::string> alias;
  bool embed = false;
  std::uint32_t byteStart = 0;
  std::uint32_t byteEnd = 0;
  bool operator==(const WikilinkEdge&) const = default;
};

// Queries match on `folded`, while `display` supplies just the spelling shown in the tag tree.
// Their segments are paired by position: with "work/home" and "Work/Home", the second node shows
// "Home".
struct TagEntry {
  std::string folded;
  std::string display;
  bool operator==(const TagEntry&) const = default;
};

struct PropertyScalar {
  std::string type;
  std::string value;
  bool operator==(const PropertyScalar&) const = default;
};

// `value` and `elements` are independent optionals; the type itself does not rule out both or
// neither being set.
struct PropertyEntry {
  std::string key;
  std::string type;
  std::optional<std::string> value;
  std::optional<std::vector<PropertyScalar>> elements;
  bool operator==(const PropertyEntry&) const = default;
};

struct BlockAnchor {
  std::string blockId;
  std::string preview;
  bool operator==(const BlockAnchor&) const = default;
};

// `completed` and the text `done` are stored separately, and nothing here derives one from the
// other.
struct TaskRecord {
  std::uint32_t lineIndex = 0;
  std::string rawLine;
  bool completed = false;
  bool oversized = false;
  std::optional<std::string> due;
  std::optional<std::string> repeat;
  std::optional<std::string> done;
  std::optional<std::string> priority;
  std::optional<std::string> remind;
  bool operator==(const TaskRecord&) const = default;
};

// The listing query copies both fields and adds the note id, since a heading does not know its
// note.
struct HeadingEntry {
  std::string text;
  std::uint8_t level = 0;
  bool operator==(const HeadingEntry&) const = default;
};

// The "flags" argument of the apply command.
struct NoteDisplayFlags {
  // The fields share names and types with those of NoteIndices. A flag added here reaches an entry
  // only if apply_display_flags copies it.
  std::optional<std::string> trashed;
  std::optional<std::string> deleted;
  std::optional<std::string> archived;
  bool folderIndex = false;
  bool conflict = false;
  std::optional<std::string> conflictOf;
  bool hasSource = false;
  std::optional<std::string> kind;
  std::optional<std::string> done;
  std::optional<std::int64_t> updated;
  bool operator==(const NoteDisplayFlags&) const = default;
};

// Fields in persisted order.
struct NoteIndices {
  std::optional<std::string> title;
  std::optional<std::string> folder;
  // Compared with the `titleKey` of other notes' links; when absent, no link can be matched to
  // this note.
  std::optional<std::string> titleKey;
  std::vector<WikilinkEdge> wikilinks;
  std::vector<TagEntry> tags;
  std::vector<PropertyEntry> properties;
  std::vector<BlockAnchor> blockAnchors;
  std::vector<TaskRecord> tasks;
  std::vector<HeadingEntry> headings;
  // This and `grantable` are set apart from the display flags, so applying flags leaves them
  // alone.
  bool live = false;
  bool grantable = false;
  std::optional<std::string> trashed;
  std::optional<std::string> deleted;
  std::optional<std::string> archived;
  // The trailing underscore is needed because `template` is a C++ keyword.
  bool template_ = false;
  bool folderIndex = false;
  bool conflict = false;
  std::optional<std::string> conflictOf;
  bool hasSource = false;
  std::optional<std::string> kind;
  std::optional<std::string> done;
  std::optional<std::int64_t> updated;
  bool operator==(const NoteIndices&) const = default;
};

// Copies the flags into the entry; no flags leaves them false or absent.
void apply_display_flags(NoteIndices& entry, const std::optional<NoteDisplayFlags>& flags);

// Overwrites every text of the entry over its whole capacity, then empties
// every list.
void wipe_note_indices(NoteIndices& entry) noexcept;

}  // namespace zuvo::vault_indices
