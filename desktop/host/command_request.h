// The one decoder of command requests that arrive from outside the process:
// the headless driver's lines, the window channel's argument bodies, and any
// later door or listener that takes commands as JSON text.
//
// Every outside text passes the same gate before a JSON tree is built:
//   - at most kCommandRequestMaxBytes bytes;
//   - no NUL byte anywhere (a NUL is a trailing byte like any other, never
//     the end of the text);
//   - arrays and objects nested at most kCommandRequestMaxDepth levels (a
//     top-level object is level 1), counted before parsing, so a hostile
//     text never reaches a recursive step;
//   - exactly one JSON value, white space around it allowed.
// A text that fails answers a CommandDecodeError; the caller answers its
// record and goes on with the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/json/json.h"
#include "protocol/result.h"

namespace zuvo::desktop {

inline constexpr size_t kCommandRequestMaxBytes = size_t{64} << 20;
// Far above any command's own arguments (a saved-view filter tree at its
// limit is some 130 levels), far below what a recursive reader survives.
inline constexpr size_t kCommandRequestMaxDepth = 512;

enum class CommandDecodeFault : uint8_t {
  TooLarge,         // longer than kCommandRequestMaxBytes
  TooDeep,          // nested deeper than kCommandRequestMaxDepth
  Malformed,        // not one JSON value (NUL and trailing bytes included)
  NotAnInvocation,  // not an object with a "cmd" text
  FieldNotText,     // "window", "webview" or "origin" present but not a text
};

struct CommandDecodeError {
  CommandDecodeFault fault;
  std::string detail;  // what was wrong, for the error record
};

// The JSON value of one outside text, through the gate above.
Result<Json, CommandDecodeError> decode_command_json(std::string_view text);

// An invocation object {"cmd": "plugin:<name>|<command>", "args": value,
// "window": label, "webview": label, "origin": "local" or a page URL}.
// "args" defaults to {} and "window" to "main"; "window", "webview" and
// "origin", when present, must be texts.
Result<InvokeRequest, CommandDecodeError> command_request_from_json(const Json& in);

// decode_command_json followed by command_request_from_json: one line.
Result<InvokeRequest, CommandDecodeError> decode_command_request(std::string_view line);

// The keys of an arguments object (the text of "args" itself, or with
// `envelope` a whole invocation object holding it) whose value holds, at any
// depth, an object naming one key twice, in the order they occur. The
// general JSON parser keeps the last of such keys; a command whose arguments
// forbid repeats refuses through this list. Text that is no object answers
// none.
std::vector<std::string> args_with_repeated_keys(std::string_view text, bool envelope);
// Whether the call's argument `key` is one of those, and the argument error
// that refuses it.
bool arg_repeats_a_key(const CommandCall& call, std::string_view key);
Json repeated_key_arg(const CommandCall& call, std::string_view key);
// The keys the arguments object itself names twice, each once. The parsed
// arguments keep the last, so the host refuses any call this list names
// (InvokeRequest::repeated_args).
std::vector<std::string> args_named_twice(std::string_view text, bool envelope);

// The error record of a refused request line:
// "invalid invocation: <detail>".
Json command_decode_error_record(const CommandDecodeError& error);

}  // namespace zuvo::desktop
