// The command table of the "importer" plug-in (the hold and the dictionary
// merge are answered by the desktop shell, which owns their state, in
// import_runtime.cc).
//
// Sources opened beside the unlocked vault: source.h (keys through the
// shell-filled ImportKeyRole), backup_source.h (a backup staged under
// "import-staging"); their note and attachment readers: readers.h;
// plain-file browsing: browse.h.
#pragma once

#include <vector>
#include <asio/awaitable.hpp>

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/plugins/import/source.h"

namespace zuvo::importer {

using ImporterReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

bool importer_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> importer_command_names();
// A missing or mistyped argument answers {"kind":"InvalidArgs","detail":{"key":...}}.
asio::awaitable<ImporterReply> invoke_importer(ImportContext& ctx, std::string_view command, nlohmann::json& args);

}  // namespace zuvo::importer
