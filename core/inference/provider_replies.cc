/*
 * Turns a provider's answer into plain records in one strict pass over the JSON. Each public
 * parser hands whole() a reader function; that function gives read_object a list of member names
 * with a callback for each, and nested objects and lists go through the same helpers. Results land
 * in locals that the callbacks capture by reference, and the first error travels up through TRY,
 * so a caller gets a complete record or none. No member is required here: an empty object parses,
 * and the caller judges what is missing.
 */
#include "core/inference/provider_replies.h"

#include <functional>

namespace zuvo::inference {
namespace {

constexpr JsonReadOptions kReplyJson{.max_depth = 127};

using Member = std::function<Result<void, JsonReadError>(JsonReader&)>;
// The seen flag belongs to one object: the list is built anew for each read_object call and passed
// by value, so "content" in one message does not count against the next.
struct Field {
  std::string_view name;
  Member read;
  bool seen = false;
};

// One object: listed members once each, the rest skipped.
Result<void, JsonReadError> read_object(JsonReader& r, std::vector<Field> fields) {
  TRY_VOID(r.begin_object());
  while (auto key = TRY(r.next_member())) {
    Field* f = nullptr;
    for (auto& candidate : fields)
      if (candidate.name == *key) f = &candidate;
    if (!f) {
      // The value must be consumed even when unwanted, or the reader would still stand on it when
      // the next member is asked for.
      TRY_VOID(r.skip_value());
      continue;
    }
    // The test comes before the value is read, so a repeat fails even when both values are equal
    // or null.
    if (f->seen) return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate field `" + *key + "`"));
    f->seen = true;
    TRY_VOID(f->read(r));
  }
  return {};
}

template <typename T, typename Read>
Result<void, JsonReadError> optional_value(JsonReader& r, std::optional<T>& out, Read read) {
  // Null has to be noticed before read runs, since the plain readers refuse it.
  if (r.next_is_null()) {
    TRY_VOID(r.read_null());
    out.reset();
    return {};
  }
  out = TRY(read(r));
  return {};
}

template <typename T, typename Read>
Result<std::vector<T>, JsonReadError> list_of(JsonReader& r, Read read) {
  TRY_VOID(r.begin_array());
  std::vector<T> out;
  while (TRY(r.has_next_element())) out.push_back(TRY(read(r)));
  return out;
}

Result<std::string, JsonReadError> text(JsonReader& r) { return r.read_string(); }

// Any non-null value counts, whatever its type: {"error":false} and {"error":""} set the flag,
// {"error":null} does not. The peek must come first because the skip consumes the value.
Result<void, JsonReadError> presence(JsonReader& r, bool& present) {
  present = !r.next_is_null();
  return r.skip_value();
}

Result<ReplyMessage, JsonReadError> message(JsonReader& r) {
  ReplyMessage m;
  TRY_VOID(read_object(r, {{"content", [&](JsonReader& x) { return optional_value(x, m.content, text); }}}));
  return m;
}

Result<OllamaDetails, JsonReadError> details(JsonReader& r) {
  OllamaDetails d;
  // An absent family leaves the empty string, while null fails in the string reader; families
  // takes null as absent.
  TRY_VOID(read_object(r, {{"family", [&](JsonReader& x) -> Result<void, JsonReadError> {
                              d.family = TRY(text(x));
                              return {};
                            }},
                           {"families", [&](JsonReader& x) {
                              return optional_value(x, d.families,
                                                    [](JsonReader& y) { return list_of<std::string>(y, text); });
                            }}}));
  return d;
}

Result<OllamaModel, JsonReadError> ollama_model(JsonReader& r) {
  OllamaModel m;
  // Either name may stay empty when its member is absent; ollama_model_entry picks between the
  // two.
  TRY_VOID(read_object(r, {{"name", [&](JsonReader& x) -> Result<void, JsonReadError> {
                              m.name = TRY(text(x));
                              return {};
                            }},
                           {"model", [&](JsonReader& x) -> Result<void, JsonReadError> {
                              m.model = TRY(text(x));
                              return {};
                            }},
                           {"details", [&](JsonReader& x) { return optional_value(x, m.details, details); }}}));
  return m;
}

Result<OpenRouterChoice, JsonReadError> choice(JsonReader& r) {
  OpenRouterChoice c;
  TRY_VOID(read_object(r, {{"message", [&](JsonReader& x) { return optional_value(x, c.message, message); }},
                           {"finish_reason", [&](JsonReader& x) { return optional_value(x, c.finish_reason, text); }}}));
  return c;
}

template <typename T>
Result<T, JsonReadError> whole(std::string_view body, const std::function<Result<T, JsonReadError>(JsonReader&)>& read) {
  JsonReader r(body, kReplyJson);
  auto value = TRY(read(r));
  // The read stops after one value, so without this test "{} {}" would pass as an empty reply.
  if (!r.at_end()) return std::unexpected(r.error(JsonReadErrorKind::Syntax, "trailing characters"));
  return value;
}

}  // namespace

Result<OllamaReply, JsonReadError> parse_ollama_reply(std::string_view body) {
  return whole<OllamaReply>(body, [](JsonReader& r) -> Result<OllamaReply, JsonReadError> {
    OllamaReply o;
    TRY_VOID(read_object(r, {{"message", [&](JsonReader& x) { return optional_value(x, o.message, message); }},
                             {"error", [&](JsonReader& x) { return presence(x, o.error); }},
                             {"done_reason", [&](JsonReader& x) { return optional_value(x, o.done_reason, text); }},
                             {"finish_reason", [&](JsonReader& x) { return optional_value(x, o.finish_reason, text); }}}));
    return o;
  });
}

Result<OllamaModels, JsonReadError> parse_ollama_models(std::string_view body) {
  return whole<OllamaModels>(body, [](JsonReader& r) -> Result<OllamaModels, JsonReadError> {
    OllamaModels o;
    TRY_VOID(read_object(r, {{"models", [&](JsonReader& x) -> Result<void, JsonReadError> {
                                // One bad entry refuses the whole list; an absent "models" leaves
                                // it empty, which looks the same to the caller as [].
                                o.models = TRY(list_of<OllamaModel>(x, ollama_model));
                                return {};
                              }}}));
    return o;
  });
}

Result<OpenRouterReply, JsonReadError> parse_open_router_reply(std::string_view body) {
  return whole<OpenRouterReply>(body, [](JsonReader& r) -> Result<OpenRouterReply, JsonReadError> {
    OpenRouterReply o;
    TRY_VOID(read_object(r, {{"choices", [&](JsonReader& x) -> Result<void, JsonReadError> {
                                o.choices = TRY(list_of<OpenRouterChoice>(x, choice));
                                return {};
                              }},
                             {"error", [&](JsonReader& x) { return presence(x, o.error); }}}));
    return o;
  });
}

Result<OpenRouterModels, JsonReadError> parse_open_router_models(std::string_view body) {
  return whole<OpenRouterModels>(body, [](JsonReader& r) -> Result<OpenRouterModels, JsonReadError> {
    OpenRouterModels o;
    TRY_VOID(read_object(r, {{"data", [&](JsonReader& x) -> Result<void, JsonReadError> {
                                o.data = TRY(list_of<OpenRouterModel>(x, read_open_router_model));
                                return {};
                              }}}));
    return o;
  });
}

}  // namespace zuvo::inference
