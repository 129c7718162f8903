// The JSON of a record store's catalog: one object, a member a row keyed by
// the record's id, rows in key order. The frame is here; each store reads
// and writes its own rows.
//
//   auto catalog = parse_catalog_json<MemoryEntryRow>(json, read_row);
//   std::string text = serialize_catalog_json(catalog, write_row);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/canonical_json.h"
#include "protocol/json_reader.h"
#include "protocol/result.h"

namespace zuvo::person_ai {

struct CatalogUnreadable {
  std::string message;
};

std::unexpected<CatalogUnreadable> catalog_unreadable(std::string message);

// A reader's failure as the catalog's, with the reader's message.
template <typename T>
Result<T, CatalogUnreadable> lift(Result<T, JsonReadError> r) {
  if (!r) return catalog_unreadable(r.error().message);
  return std::move(*r);
}
Result<void, CatalogUnreadable> lift(Result<void, JsonReadError> r);

// A number or a text, or null for none.
Result<std::optional<uint64_t>, CatalogUnreadable> optional_u64(JsonReader& r);
Result<std::optional<std::string>, CatalogUnreadable> optional_text(JsonReader& r);

// White space allowed, rows in any order (a later duplicate wins), only
// white space after the object. `read_row(JsonReader&)` reads one row.
template <typename Row, typename ReadRow>
Result<std::map<std::string, Row>, CatalogUnreadable> parse_catalog_json(std::string_view json, ReadRow read_row) {
  JsonReader r(json);
  std::map<std::string, Row> out;
  TRY_VOID(lift(r.begin_object()));
  for (;;) {
    auto key = TRY(lift(r.next_member()));
    if (!key) break;
    Row row = TRY(read_row(r));
    out.insert_or_assign(std::move(*key), std::move(row));
  }
  if (!r.at_end()) return catalog_unreadable("trailing characters");
  return out;
}

// Compact; `write_row(std::string&, const Row&)` appends one row's value.
template <typename Row, typename WriteRow>
std::string serialize_catalog_json(const std::map<std::string, Row>& catalog, WriteRow write_row) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  for (const auto& [id, row] : catalog) {
    if (!first) out.push_back(',');
    first = false;
    write_canonical_json_string(out, id);
    out.push_back(':');
    write_row(out, row);
  }
  out.push_back('}');
  return out;
}

}  // namespace zuvo::person_ai
