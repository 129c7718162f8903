// Reads one entry of a provider's model list.
#include "protocol/model_list_entry.h"

#include <array>

namespace zuvo {
namespace {

// Two public readers turn a JSON value into a model and its architecture, the model reader calling
// the architecture reader for the nested value. Both peek at the first character and then take an
// object by member name or an array by position. The small helpers share the same reader and read
// one field each, so they must run in the order of the text. The first error is passed up at once
// and the partly filled struct is dropped.
JsonReadError duplicate(JsonReader& r, std::string_view field) {
  return r.error(JsonReadErrorKind::DuplicateField, "duplicate field `" + std::string(field) + "`");
}

JsonReadError too_many(JsonReader& r, size_t n, std::string_view expected) {
  return r.error(JsonReadErrorKind::InvalidLength,
                 "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// Looks without consuming; in JSON only null starts with n. At the end of input the comparison is
// false, and the read that follows meets the end.
bool next_is_null(JsonReader& r) { return r.peek() == 'n'; }

// A JSON string; null and every other type are refused.
Result<std::string, JsonReadError> read_text(JsonReader& r) { return r.read_string(); }

// Optional: null gives none.
Result<std::optional<std::string>, JsonReadError> read_optional_text(JsonReader& r) {
  if (next_is_null(r)) {
    TRY_VOID(r.read_null());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(TRY(read_text(r)));
}

// Null gives none, but [] gives a present, empty list. A null inside the list is an error, since
// elements go through read_text.
Result<std::optional<std::vector<std::string>>, JsonReadError> read_optional_text_list(
    JsonReader& r) {
  if (next_is_null(r)) {
    TRY_VOID(r.read_null());
    return std::optional<std::vector<std::string>>();
  }
  TRY_VOID(r.begin_array());
  std::vector<std::string> out;
  while (TRY(r.has_next_element())) out.push_back(TRY(read_text(r)));
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::optional<OpenRouterArchitecture>, JsonReadError> read_optional_architecture(
    JsonReader& r) {
  if (next_is_null(r)) {
    TRY_VOID(r.read_null());
    return std::optional<OpenRouterArchitecture>();
  }
  return std::optional<OpenRouterArchitecture>(TRY(read_open_router_architecture(r)));
}

}  // namespace

Result<OpenRouterArchitecture, JsonReadError> read_open_router_architecture(JsonReader& r) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  OpenRouterArchitecture a;
  if (*c == '{') {
    TRY_VOID(r.begin_object());
    // Separate flags are needed because a null leaves the optional empty: in
    // {"modality":null,"modality":"x"} the second member must still count as a duplicate.
    bool seen_in = false, seen_out = false, seen_modality = false;
    while (auto key = TRY(r.next_member())) {
      if (*key == "input_modalities") {
        if (seen_in) return std::unexpected(duplicate(r, *key));
        seen_in = true;
        a.input_modalities = TRY(read_optional_text_list(r));
      } else if (*key == "output_modalities") {
        if (seen_out) return std::unexpected(duplicate(r, *key));
        seen_out = true;
        a.output_modalities = TRY(read_optional_text_list(r));
      } else if (*key == "modality") {
        if (seen_modality) return std::unexpected(duplicate(r, *key));
        seen_modality = true;
        a.modality = TRY(read_optional_text(r));
      } else {
        // The value of an unknown member has to be consumed, or the following next_member call
        // would start on it.
        TRY_VOID(r.skip_value());
      }
    }
    return a;
  }
  if (*c == '[') {
    TRY_VOID(r.begin_array());
    size_t n = 0;
    while (TRY(r.has_next_element())) {
      // Position picks the field, and a short array leaves the rest at none. A fourth element is
      // refused with length 4, before it is read.
      if (n == 0) a.input_modalities = TRY(read_optional_text_list(r));
      else if (n == 1) a.output_modalities = TRY(read_optional_text_list(r));
      else if (n == 2) a.modality = TRY(read_optional_text(r));
      else return std::unexpected(too_many(r, n + 1, "fewer elements in array"));
      ++n;
    }
    return a;
  }
  return std::unexpected(r.invalid_type("struct OpenRouterArchitecture"));
}

Result<OpenRouterModel, JsonReadError> read_open_router_model(JsonReader& r) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error(JsonReadErrorKind::EofWhileParsingValue, "EOF while parsing a value"));
  OpenRouterModel m;
  if (*c == '{') {
    TRY_VOID(r.begin_object());
    bool seen_id = false, seen_arch = false;
    while (auto key = TRY(r.next_member())) {
      if (*key == "id") {
        if (seen_id) return std::unexpected(duplicate(r, *key));
        seen_id = true;
        // Unlike architecture, a null id is refused; only leaving the member out gives the empty
        // default.
        m.id = TRY(read_text(r));
      } else if (*key == "architecture") {
        if (seen_arch) return std::unexpected(duplicate(r, *key));
        seen_arch = true;
        m.architecture = TRY(read_optional_architecture(r));
      } else {
        TRY_VOID(r.skip_value());
      }
    }
    return m;
  }
  if (*c == '[') {
    TRY_VOID(r.begin_array());
    size_t n = 0;
    while (TRY(r.has_next_element())) {
      if (n == 0) m.id = TRY(read_text(r));
      else if (n == 1) m.architecture = TRY(read_optional_architecture(r));
      else return std::unexpected(too_many(r, n + 1, "fewer elements in array"));
      ++n;
    }
    return m;
  }
  return std::unexpected(r.invalid_type("struct OpenRouterModel"));
}

}  // namespace zuvo
