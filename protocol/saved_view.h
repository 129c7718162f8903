// Saved views and their filter trees: the records, their canonical JSON and
// their strict readers over StrictJsonValue trees.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/canonical_json.h"

namespace zuvo {

// Failure of the readers of records embedded in the preferences document
// (and of the strict saved-view readers, which call the last kind
// Unrepresentable). Codes are fixed.
enum class EmbeddedReadError : uint8_t {
  Malformed = 0,     // the strict reader failed, or a tree nests too deep
  MissingField = 1,  // a required member is absent
  WrongType = 2,     // a value has the wrong JSON type or range
  UnknownValue = 3,  // a tag names no choice this version knows
  Unrepresentable = UnknownValue,
};
using StrictRecordError = EmbeddedReadError;

template <typename T>
using EmbeddedResult = std::expected<T, EmbeddedReadError>;

// Owned copy of a member's text: MissingField when absent, WrongType when
// the first member with the key is not a text.
EmbeddedResult<std::string> read_string_member(const StrictJsonValue::Object& members, std::string_view key);

// --- Filter tree -------------------------------------------------------------

enum class PropertyOp : uint8_t {
  Equal = 0,           // "=="
  NotEqual = 1,        // "!="
  Greater = 2,         // ">"
  Less = 3,            // "<"
  GreaterOrEqual = 4,  // ">="
  LessOrEqual = 5,     // "<="
  Contains = 6,        // "contains"
};
std::string_view property_op_text(PropertyOp op);
EmbeddedResult<PropertyOp> parse_property_op(std::string_view text);

// A deep-copying owner of one heap value.
template <typename T>
class Box {
 public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

// The filter tree of saved views and colour groups. A node owns its subtree.
struct FilterNode {
  struct And {
    std::vector<FilterNode> children;
    bool operator==(const And&) const = default;
  };
  struct Or {
    std::vector<FilterNode> children;
    bool operator==(const Or&) const = default;
  };
  struct Not {
    Box<FilterNode> child;
    bool operator==(const Not&) const = default;
  };
  struct HasTag {
    std::string tag;
    bool operator==(const HasTag&) const = default;
  };
  struct InFolder {
    std::string path;
    bool operator==(const InFolder&) const = default;
  };
  struct Search {
    std::string query;
    bool operator==(const Search&) const = default;
  };
  struct Property {
    std::string key;
    PropertyOp op = PropertyOp::Equal;
    std::string value;
    bool operator==(const Property&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };

  std::variant<And, Or, Not, HasTag, InFolder, Search, Property, All> node{All{}};

  static FilterNode and_of(std::vector<FilterNode> children) { return {And{std::move(children)}}; }
  static FilterNode or_of(std::vector<FilterNode> children) { return {Or{std::move(children)}}; }
  static FilterNode not_of(FilterNode child) { return {Not{Box<FilterNode>(std::move(child))}}; }
  static FilterNode has_tag(std::string tag) { return {HasTag{std::move(tag)}}; }
  static FilterNode in_folder(std::string path) { return {InFolder{std::move(path)}}; }
  static FilterNode search(std::string query) { return {Search{std::move(query)}}; }
  static FilterNode property(std::string key, PropertyOp op, std::string value) {
    return {Property{std::move(key), op, std::move(value)}};
  }
  static FilterNode all() { return {All{}}; }

  bool operator==(const FilterNode&) const = default;
};

// Deepest filter depth accepted below the root (the root is depth 0).
inline constexpr uint32_t kMaxFilterDepth = 64;

// Reads a filter tree from a strict value; callers pass depth 0 for a root.
EmbeddedResult<FilterNode> read_filter_node(const StrictJsonValue& value, uint32_t depth);
inline EmbeddedResult<FilterNode> read_filter_node_strict(const StrictJsonValue& value, uint32_t depth) {
  return read_filter_node(value, depth);
}
EmbeddedResult<std::vector<FilterNode>> read_filter_children(const StrictJsonValue::Object& members,
                                                             uint32_t depth);

// Canonical form: members in byte order of their keys, texts in NFC.
void write_saved_view_filter_json(JsonBuffer& out, const FilterNode& node);

// --- Saved view --------------------------------------------------------------

enum class ViewType : uint8_t { Table = 0, Cards = 1, List = 2, Board = 3 };
enum class SortDirection : uint8_t { Asc = 0, Desc = 1 };
std::string_view view_type_text(ViewType type);
std::string_view sort_direction_text(SortDirection direction);

struct ViewSort {
  std::string key;
  SortDirection direction = SortDirection::Asc;
  bool operator==(const ViewSort&) const = default;
};

struct SavedView {
  std::string id;
  std::string name;
  ViewType view_type = ViewType::Table;
  FilterNode filters;
  std::optional<ViewSort> sort;
  std::optional<std::string> group_by;
  std::vector<std::string> lanes;
  std::vector<std::string> columns;
  std::optional<uint32_t> card_size;
  std::optional<std::string> image;
  std::optional<std::string> image_aspect_ratio;
  std::optional<uint32_t> version;
  std::vector<std::string> write_fields;
  std::optional<std::string> template_;  // member "template"
  bool operator==(const SavedView&) const = default;
};

// A stored view this version cannot represent, kept byte for byte.
struct UnknownSavedView {
  std::string id;        // the element's first "id" member if a text, else empty
  std::string raw_text;  // the element's exact bytes
  bool operator==(const UnknownSavedView&) const = default;
};
using PreservedSavedView = UnknownSavedView;

struct SavedViewList {
  std::vector<SavedView> views;
  std::vector<UnknownSavedView> unknown_views;
  bool empty() const { return views.empty() && unknown_views.empty(); }
  bool operator==(const SavedViewList&) const = default;
};

void write_saved_view_json(JsonBuffer& out, const SavedView& view);
JsonBuffer saved_view_canonical_json(const SavedView& view);

// Strict reading of one view; the first failing step is the result.
EmbeddedResult<SavedView> deserialize_saved_view(const StrictJsonValue& value);

// One JSON array with the byte span of each element.
struct JsonDocumentElement {
  StrictJsonValue value;
  size_t begin = 0;  // offset of the element's first byte
  size_t end = 0;    // offset just past its last byte
};
struct JsonDocument {
  std::vector<JsonDocumentElement> elements;
  size_t consumed = 0;  // offset just past the closing bracket
};
// Leading whitespace is skipped; text that is not an array is WrongType when
// it is otherwise a value, Malformed when not.
EmbeddedResult<JsonDocument> parse_json_document(std::string_view text, uint32_t max_depth = 64);

// Reads the saved-views array (text starting at it); views whose first
// failure is an unknown tag are kept as UnknownSavedView.
EmbeddedResult<Parsed<SavedViewList>> parse_saved_views(std::string_view text);

// All views, known and unknown, ordered by id bytes (known first on equal
// ids, otherwise stable).
void write_saved_views_canonical_json(JsonBuffer& out, const std::vector<SavedView>& views,
                                      const std::vector<UnknownSavedView>& unknown_views);

}  // namespace zuvo
