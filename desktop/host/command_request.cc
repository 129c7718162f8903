// The gate and decoder of command requests from outside the process.
#include "desktop/host/command_request.h"

#include <algorithm>
#include <set>

#include "protocol/json_reader.h"

namespace zuvo::desktop {
namespace {

constexpr std::string_view kNotAnInvocation = "expected an object with a \"cmd\" text";

std::unexpected<CommandDecodeError> refuse(CommandDecodeFault fault, std::string detail) {
  return std::unexpected(CommandDecodeError{fault, std::move(detail)});
}

// One pass over the bytes: refuses NUL anywhere and nesting beyond the cap.
// Strings are tracked as the JSON grammar has them, so brackets inside a
// string do not count; up to the first syntax error this is the nesting the
// parser itself would reach, so the parser never goes deeper than the cap.
Result<void, CommandDecodeError> check_shape(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (c == '\0') return refuse(CommandDecodeFault::Malformed, std::string(kNotAnInvocation));
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kCommandRequestMaxDepth)
          return refuse(CommandDecodeFault::TooDeep,
                        "nested deeper than " + std::to_string(kCommandRequestMaxDepth) + " levels");
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

// A member that, when present, must be a text.
Result<void, CommandDecodeError> optional_text(const Json& in, const char* key, std::string& out) {
  auto it = in.find(key);
  if (it == in.end()) return {};
  if (!it->is_string())
    return refuse(CommandDecodeFault::FieldNotText, "\"" + std::string(key) + "\" must be a text");
  out = it->get<std::string>();
  return {};
}

// With the reader before a value: whether an object in it, at any depth,
// names one key twice (a record inside a record's list counts as well).
Result<bool, JsonReadError> value_repeats_a_key(JsonReader& r) {
  bool repeated = false;
  if (r.peek() == '{') {
    TRY_VOID(r.begin_object());
    std::set<std::string> seen;
    while (auto inner = TRY(r.next_member())) {
      repeated = !seen.insert(*inner).second || repeated;
      repeated = TRY(value_repeats_a_key(r)) || repeated;
    }
  } else if (r.peek() == '[') {
    TRY_VOID(r.begin_array());
    while (TRY(r.has_next_element())) repeated = TRY(value_repeats_a_key(r)) || repeated;
  } else {
    TRY_VOID(r.skip_value());
  }
  return repeated;
}

// With the reader before an arguments object: the keys of its members whose
// value holds an object that repeats a key. Any syntax fault ends the scan
// (the parser refuses such text on its own).
Result<std::vector<std::string>, JsonReadError> scan_args(JsonReader& r) {
  std::vector<std::string> out;
  if (r.peek() != '{') {
    TRY_VOID(r.skip_value());
    return out;
  }
  TRY_VOID(r.begin_object());
  while (auto key = TRY(r.next_member())) {
    if (TRY(value_repeats_a_key(r))) out.push_back(std::move(*key));
  }
  return out;
}

// With the reader before an arguments object: the keys it names twice, each
// once, in the order of their second naming.
Result<std::vector<std::string>, JsonReadError> scan_args_named_twice(JsonReader& r) {
  std::vector<std::string> out;
  if (r.peek() != '{') {
    TRY_VOID(r.skip_value());
    return out;
  }
  TRY_VOID(r.begin_object());
  std::set<std::string> seen;
  while (auto key = TRY(r.next_member())) {
    if (!seen.insert(*key).second && std::find(out.begin(), out.end(), *key) == out.end())
      out.push_back(std::move(*key));
    TRY_VOID(r.skip_value());
  }
  return out;
}

using ArgsScan = Result<std::vector<std::string>, JsonReadError> (*)(JsonReader&);

Result<std::vector<std::string>, JsonReadError> scan_request(std::string_view text, bool envelope, ArgsScan scan) {
  JsonReader r(text, JsonReadOptions{.max_depth = kCommandRequestMaxDepth + 1});
  if (!envelope) return scan(r);
  std::vector<std::string> out;
  if (r.peek() != '{') return out;
  TRY_VOID(r.begin_object());
  while (auto key = TRY(r.next_member())) {
    if (*key == "args") out = TRY(scan(r));
    else TRY_VOID(r.skip_value());
  }
  return out;
}

}  // namespace

std::vector<std::string> args_with_repeated_keys(std::string_view text, bool envelope) {
  auto found = scan_request(text, envelope, scan_args);
  return found ? std::move(*found) : std::vector<std::string>{};
}

bool arg_repeats_a_key(const CommandCall& call, std::string_view key) {
  return std::find(call.repeated_key_args.begin(), call.repeated_key_args.end(), key) !=
         call.repeated_key_args.end();
}

Json repeated_key_arg(const CommandCall& call, std::string_view key) {
  return invalid_args(call, key, "duplicate field: a key is given twice");
}

std::vector<std::string> args_named_twice(std::string_view text, bool envelope) {
  auto found = scan_request(text, envelope, scan_args_named_twice);
  return found ? std::move(*found) : std::vector<std::string>{};
}

Result<Json, CommandDecodeError> decode_command_json(std::string_view text) {
  if (text.size() > kCommandRequestMaxBytes)
    return refuse(CommandDecodeFault::TooLarge,
                  "longer than " + std::to_string(kCommandRequestMaxBytes) + " bytes");
  TRY_VOID(check_shape(text));
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return refuse(CommandDecodeFault::Malformed, std::string(kNotAnInvocation));
  return value;
}

Result<InvokeRequest, CommandDecodeError> command_request_from_json(const Json& in) {
  if (!in.is_object()) return refuse(CommandDecodeFault::NotAnInvocation, std::string(kNotAnInvocation));
  auto cmd = in.find("cmd");
  if (cmd == in.end() || !cmd->is_string())
    return refuse(CommandDecodeFault::NotAnInvocation, std::string(kNotAnInvocation));
  InvokeRequest req;
  req.identifier = cmd->get<std::string>();
  if (auto args = in.find("args"); args != in.end()) req.args = *args;
  TRY_VOID(optional_text(in, "window", req.window));
  TRY_VOID(optional_text(in, "webview", req.webview));
  std::string origin = "local";
  TRY_VOID(optional_text(in, "origin", origin));
  if (origin != "local") req.origin = {OriginKind::Remote, origin};
  return req;
}

Result<InvokeRequest, CommandDecodeError> decode_command_request(std::string_view line) {
  Json in = TRY(decode_command_json(line));
  return command_request_from_json(in);
}

Json command_decode_error_record(const CommandDecodeError& error) {
  return Json("invalid invocation: " + error.detail);
}

}  // namespace zuvo::desktop
