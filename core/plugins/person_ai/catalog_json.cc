// The catalog JSON frame's readers.
#include "core/plugins/person_ai/catalog_json.h"

namespace zuvo::person_ai {

// Brings reader failures into one error type, so that the catalog and row readers can chain their
// steps with TRY and stop at the first failure with its message kept.
std::unexpected<CatalogUnreadable> catalog_unreadable(std::string message) {
  return std::unexpected(CatalogUnreadable{std::move(message)});
}

Result<void, CatalogUnreadable> lift(Result<void, JsonReadError> r) {
  if (!r) return catalog_unreadable(r.error().message);
  return {};
}

Result<std::optional<uint64_t>, CatalogUnreadable> optional_u64(JsonReader& r) {
  // Null is consumed and gives an empty optional, while a stored 0 stays a present 0.
  if (r.next_is_null()) {
    TRY_VOID(lift(r.read_null()));
    return std::optional<uint64_t>{};
  }
  return std::optional<uint64_t>(TRY(lift(r.read_u64())));
}

Result<std::optional<std::string>, CatalogUnreadable> optional_text(JsonReader& r) {
  if (r.next_is_null()) {
    TRY_VOID(lift(r.read_null()));
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(TRY(lift(r.read_string())));
}

}  // namespace zuvo::person_ai
