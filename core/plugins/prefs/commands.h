// The "prefs" plug-in: its command table over the bodies of this folder.
//
//   PrefsWriteContext ctx{state, hooks, io, provider};
//   PrefsReply r = co_await invoke_prefs(ctx, "prefs_read", args);
//   // r: the JSON answer, or the error record {"kind": ..., ["detail": ...]}
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/pipeline.h"

namespace zuvo::prefs {

using PrefsReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

// True for the command names built here (exact, case-sensitive).
bool prefs_handles(std::string_view command);
// The names of its commands: the readers, then every setter (for the catalogue).
std::vector<std::string_view> prefs_command_names();

// Runs one command with its JSON arguments (camelCase keys). A missing or
// mistyped argument answers the text "invalid args `key` for command
// `name`: ..." before anything is read or written; so does a record
// argument named in `repeated` (its object gave a key twice).
asio::awaitable<PrefsReply> invoke_prefs(PrefsWriteContext& ctx, std::string_view command,
                                         const nlohmann::json& args, std::vector<std::string> repeated = {});

}  // namespace zuvo::prefs
