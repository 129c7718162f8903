// The "prefs" plug-in's command table.
#include "core/plugins/prefs/commands.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/prefs/checks.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/prefs/view.h"
#include "core/plugins/prefs/writers.h"

namespace zuvo::prefs {
namespace {

using J = nlohmann::ordered_json;

constexpr std::array<std::string_view, 12> kCommands = {
    "prefs_read",       "ai_provider_has_key",   "set_mcp_connection_grant", "set_device_name",
    "device_platform",  "set_daily_template",    "set_date_format",          "set_time_format",
    "set_daily_folder", "set_daily_date_format", "set_periodic_note_setting", "set_new_note_location",
};

J invalid_args(std::string_view key) {
  J j = J::object();
  j["detail"] = {{"key", std::string(key)}};
  j["kind"] = "InvalidArgs";
  return j;
}

const nlohmann::json* arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  const auto* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_arg(const nlohmann::json& args, const char* key) {
  const auto* v = arg(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Absent or null: none; a text: the text; anything else: a shape error.
std::optional<std::optional<std::string>> nullable_text_arg(const nlohmann::json& args, const char* key) {
  const auto* v = arg(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}

std::optional<std::vector<std::string>> text_list_arg(const nlohmann::json& args, const char* key) {
  const auto* v = arg(args, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

PrefsReply unit_reply(const WriteResult& r) {
  if (!r) return std::unexpected(serialize_prefs_write_error(r.error()));
  return J(nullptr);
}

}  // namespace

bool prefs_handles(std::string_view command) {
  for (auto c : kCommands)
    if (c == command) return true;
  return false;
}

asio::awaitable<PrefsReply> invoke_prefs(PrefsWriteContext& ctx, std::string_view command,
                                         const nlohmann::json& args) {
  if (command == "device_platform") co_return J(std::string(platform_name()));
  if (command == "prefs_read") {
    auto doc = co_await read_active_prefs(ctx.provider, ctx.state, ctx.io);
    if (!doc) co_return std::unexpected(serialize_prefs_read_error(doc.error()));
    co_return J::parse(serialize_prefs_json(*doc));
  }
  if (command == "ai_provider_has_key") co_return J(co_await ai_provider_has_key(ctx));
  if (command == "set_mcp_connection_grant") {
    auto name = text_arg(args, "name");
    if (!name) co_return std::unexpected(invalid_args("name"));
    auto excluded = text_list_arg(args, "excludedFolders");
    if (!excluded) co_return std::unexpected(invalid_args("excludedFolders"));
    auto write = text_list_arg(args, "writeFolders");
    if (!write) co_return std::unexpected(invalid_args("writeFolders"));
    auto verbs = text_list_arg(args, "disabledVerbs");
    if (!verbs) co_return std::unexpected(invalid_args("disabledVerbs"));
    auto r = co_await write_mcp_connection_grant(ctx, std::move(*name), std::move(*excluded), std::move(*write),
                                                 std::move(*verbs));
    if (!r) co_return std::unexpected(serialize_prefs_write_error(r.error()));
    co_return J(*r);
  }
  if (command == "set_device_name") {
    auto id = text_arg(args, "deviceIdHex");
    if (!id) co_return std::unexpected(invalid_args("deviceIdHex"));
    auto name = text_arg(args, "name");
    if (!name) co_return std::unexpected(invalid_args("name"));
    auto self = bool_arg(args, "selfName");
    if (!self) co_return std::unexpected(invalid_args("selfName"));
    auto r = co_await write_device_name(ctx, std::move(*id), std::move(*name), *self);
    if (!r) co_return std::unexpected(serialize_prefs_write_error(r.error()));
    co_return J(*r);
  }
  if (command == "set_daily_template") {
    auto t = nullable_text_arg(args, "templateId");
    if (!t) co_return std::unexpected(invalid_args("templateId"));
    co_return unit_reply(co_await set_daily_template_shell(ctx, std::move(*t)));
  }
  if (command == "set_date_format" || command == "set_time_format") {
    auto v = nullable_text_arg(args, "value");
    if (!v) co_return std::unexpected(invalid_args("value"));
    co_return unit_reply(co_await write_text_setting(
        ctx, command == "set_date_format" ? "date_format" : "time_format", std::move(*v)));
  }
  if (command == "set_daily_folder") {
    auto f = text_arg(args, "folder");
    if (!f) co_return std::unexpected(invalid_args("folder"));
    co_return unit_reply(co_await write_daily_folder(ctx, std::move(*f)));
  }
  if (command == "set_daily_date_format") {
    auto f = text_arg(args, "format");
    if (!f) co_return std::unexpected(invalid_args("format"));
    co_return unit_reply(co_await write_daily_date_format(ctx, std::move(*f)));
  }
  if (command == "set_periodic_note_setting") {
    auto period = text_arg(args, "period");
    if (!period) co_return std::unexpected(invalid_args("period"));
    auto setting = text_arg(args, "setting");
    if (!setting) co_return std::unexpected(invalid_args("setting"));
    auto value = nullable_text_arg(args, "value");
    if (!value) co_return std::unexpected(invalid_args("value"));
    co_return unit_reply(
        co_await set_periodic_note_setting_shell(ctx, std::move(*period), std::move(*setting), std::move(*value)));
  }
  if (command == "set_new_note_location") {
    auto location = nullable_text_arg(args, "location");
    if (!location) co_return std::unexpected(invalid_args("location"));
    auto folder = nullable_text_arg(args, "folder");
    if (!folder) co_return std::unexpected(invalid_args("folder"));
    co_return unit_reply(co_await write_new_note_location(ctx, std::move(*location), std::move(*folder)));
  }
  co_return std::unexpected(invalid_args("command"));
}

}  // namespace zuvo::prefs
