// The "prefs" plug-in's command table.
#include "core/plugins/prefs/commands.h"

#include <array>

#include "core/command_table.h"

#include "core/plugins/prefs/checks.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/prefs/setters.h"
#include "core/plugins/prefs/view.h"
#include "core/plugins/prefs/writers.h"

namespace zuvo::prefs {
namespace {

using J = nlohmann::ordered_json;

// The commands that are no setters; every setter is a row of setters.h.
constexpr std::array<std::string_view, 3> kReaders = {"prefs_read", "ai_provider_has_key", "device_platform"};

}  // namespace

// A name added to kReaders also needs its own branch in invoke_prefs; without one it is reported
// as handled here but answered there with the invalid "command" record.
bool prefs_handles(std::string_view command) { return table_has(kReaders, command) || find_setter(command) != nullptr; }

std::vector<std::string_view> prefs_command_names() {
  std::vector<std::string_view> out = command_names(kReaders);
  for (const SetterRow& row : setter_rows()) out.push_back(row.command);
  return out;
}

// ctx, command and args are held by reference or view, so they must outlive the awaitable;
// repeated is owned by the coroutine. The readers ignore args and repeated, which go to run_setter
// alone.
asio::awaitable<PrefsReply> invoke_prefs(PrefsWriteContext& ctx, std::string_view command,
                                         const nlohmann::json& args, std::vector<std::string> repeated) {
  if (command == "device_platform") co_return J(std::string(platform_name()));
  if (command == "prefs_read") {
    auto doc = co_await read_active_prefs(ctx.provider, ctx.state, ctx.io);
    if (!doc) co_return std::unexpected(serialize_prefs_read_error(doc.error()));
    // Parses the serialized text back into an ordered value, so the answer keeps the key order of
    // serialize_prefs_json.
    co_return J::parse(serialize_prefs_json(*doc));
  }
  if (command == "ai_provider_has_key") co_return J(co_await ai_provider_has_key(ctx));
  if (const SetterRow* row = find_setter(command)) co_return co_await run_setter(ctx, *row, args, std::move(repeated));
  // An unknown command ends as an error record, not an exception.
  co_return std::unexpected(invalid_args_record("command"));
}

}  // namespace zuvo::prefs
