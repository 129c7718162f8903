// Vault labels on this device: the key store, erase, hide flag and commands.
#include "core/vault_label/label.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/account/store.h"
#include "core/command_table.h"
#include "core/platform.h"
#include "core/session/ids.h"
#include "core/vault_registry.h"

namespace zuvo::vault_label {
namespace {

constexpr std::string_view kWritebackTarget = "zuvo_core::vault_label::writeback";
constexpr std::string_view kEraseAllTarget = "zuvo_core::vault_label::erase_all";
constexpr std::string_view kCommandsTarget = "zuvo_core::vault_label::commands";

Result<void, IoFailureKind> remove_missing_ok(const Path& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(classify_io_error(io_error_from_errno(errno, "remove")));
}

}  // namespace

const char* reason_name(LabelError e) {
  switch (e) {
    case LabelError::KeychainUnavailable: return "keychain_unavailable";
    case LabelError::KeyMissing: return "key_missing";
    case LabelError::EmptyLabel: return "empty_label";
    case LabelError::LabelTooLong: return "label_too_long";
    case LabelError::Io: return "io";
    case LabelError::Backend: return "backend";
  }
  return "backend";
}

LabelFailure label_failure_of(const KeychainFailure& f) {
  switch (f.cls) {
    case KeychainFailure::Class::Io: return {LabelError::Io, f.io_kind};
    case KeychainFailure::Class::Unavailable: return {LabelError::KeychainUnavailable};
    case KeychainFailure::Class::Other: return {LabelError::Backend};
  }
  return {LabelError::Backend};
}

Result<void, LabelFailure> delete_vault_label_key(HostKeychain& store, const VaultId& id) {
  if (auto r = store.remove(fmt_vault_id(id)); !r) return std::unexpected(label_failure_of(r.error()));
  return {};
}

Result<void, LabelFailure> remove_vault_label_file(const Path& vault_dir) {
  if (auto r = remove_missing_ok(vault_dir / kLabelFile); !r) return std::unexpected(LabelFailure{LabelError::Io, r.error()});
  return {};
}

Result<void, LabelFailure> erase_vault_label(const VaultId& id, const Path& vault_dir, HostKeychain& store) {
  auto key = delete_vault_label_key(store, id);
  auto file = remove_vault_label_file(vault_dir);
  if (!key) return key;
  return file;
}

void warn_label_writeback_failed(std::string_view reason) {
  log_event(LogLevel::Debug, kWritebackTarget,
            {{"message", "the sealed vault label could not be updated; the picker falls back"},
             {"stage", "vault_label_writeback"},
             {"kind", reason}});
}

void erase_vault_label_best_effort(const VaultId& id, const Path& vault_dir, HostKeychain& store) {
  if (auto r = erase_vault_label(id, vault_dir, store); !r) warn_label_writeback_failed(reason_name(r.error().error));
}

bool label_key_store_available(HostKeychain& store) {
  const uint8_t probe[1] = {0};
  auto first = store.set(kAvailabilityProbe, ByteView(probe, 1));
  bool ok = first.has_value();
  if (!ok && first.error().cls != KeychainFailure::Class::Unavailable) ok = store.set(kAvailabilityProbe, ByteView(probe, 1)).has_value();
  (void)store.remove(kAvailabilityProbe);
  return ok;
}

Result<Path, IoFailureKind> hide_flag_path(const VaultPathProvider& provider) {
  auto dir = provider.account_dir();
  if (!dir) return std::unexpected(IoFailureKind::Other);
  if (auto made = fs_sync::create_dir_all(*dir); !made) return std::unexpected(classify_io_error(made.error()));
  return *dir / kHideFlagFile;
}

J to_json(const HideVaultNamesError& e) {
  static constexpr const char* kNames[] = {"Io", "Parse", "KeychainUnavailable", "EraseIncomplete"};
  J j{{"kind", kNames[static_cast<size_t>(e.kind)]}};
  if (e.kind == HideVaultNamesErrorKind::Io) j["detail"] = lifecycle::io_error_detail(e.io);
  return j;
}

Result<bool, HideVaultNamesError> hide_vault_names(const VaultPathProvider& provider) {
  auto path = hide_flag_path(provider);
  if (!path) return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::Io, path.error()});
  auto bytes = fs_sync::read_file(*path);
  if (!bytes) return bytes.error().kind == IoErrorKind::NotFound ? false : true;
  auto flag = decode_hide_flag(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return flag.value_or(true);  // an unreadable flag counts as hidden
}

Result<bool, HideVaultNamesError> set_hide_vault_names(const VaultPathProvider& provider, bool hidden) {
  auto base = provider.base_dir();
  if (!base) return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::Io, IoFailureKind::Other});
  auto path = hide_flag_path(provider);
  if (!path) return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::Io, path.error()});
  if (hidden) {
    HostKeychain& store = platform_keychain();
    auto vaults = list_vault_dirs(*base);
    size_t erased = 0;
    std::optional<LabelFailure> first;
    for (const auto& v : vaults) {
      auto r = erase_vault_label(v.id, v.path, store);
      if (r) ++erased;
      else if (!first) first = r.error();
    }
    log_event(LogLevel::Info, kEraseAllTarget,
              {{"event", "vault_labels_erased"},
               {"swept", std::to_string(erased)},
               {"failed", std::to_string(vaults.size() - erased)}});
    if (first) {
      if (first->error == LabelError::KeychainUnavailable)
        return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::KeychainUnavailable});
      if (first->error == LabelError::Io) return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::Io, first->io});
      return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::EraseIncomplete});
    }
    if (!remove_missing_ok(path->parent_path() / kAccountFileName))
      return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::EraseIncomplete});
    if (auto r = store.remove(kAccountRecordEntry); !r && r.error().cls != KeychainFailure::Class::Unavailable)
      return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::EraseIncomplete});
  }
  std::string text = hide_flag_to_json(hidden);
  if (auto w = write_file_atomic(*path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true); !w)
    return std::unexpected(HideVaultNamesError{HideVaultNamesErrorKind::Io, classify_io_error(w.error())});
  log_event(LogLevel::Info, kCommandsTarget, {{"event", "hide_vault_names_set"}, {"hidden", hidden ? "true" : "false"}});
  return hidden;
}

bool vault_label_keychain_status() { return label_key_store_available(platform_keychain()); }

namespace {

CommandReply hide_command(const VaultPathProvider& provider, const nlohmann::json&) {
  auto r = hide_vault_names(provider);
  if (!r) return std::unexpected(to_json(r.error()));
  return J{{"hidden", *r}};
}

CommandReply set_hide_command(const VaultPathProvider& provider, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("hidden") || !args["hidden"].is_boolean())
    return std::unexpected(lifecycle::invalid_arg("hidden"));
  auto r = set_hide_vault_names(provider, args["hidden"].get<bool>());
  if (!r) return std::unexpected(to_json(r.error()));
  return J{{"hidden", *r}};
}

CommandReply keychain_status_command(const VaultPathProvider&, const nlohmann::json&) {
  return J{{"available", vault_label_keychain_status()}};
}

using Handler = CommandReply (*)(const VaultPathProvider&, const nlohmann::json&);

// The plug-in's commands, each with its handler.
constexpr CommandEntry<Handler> kCommands[] = {
    {"hide_vault_names", hide_command},
    {"set_hide_vault_names", set_hide_command},
    {"vault_label_keychain_status", keychain_status_command},
};

}  // namespace

bool vault_label_handles(std::string_view c) { return table_has(kCommands, c); }

std::vector<std::string_view> vault_label_command_names() { return command_names(kCommands); }

CommandReply invoke_vault_label(const VaultPathProvider& provider, std::string_view command, const nlohmann::json& args) {
  if (const Handler* handler = find_command(kCommands, command)) return (*handler)(provider, args);
  return std::unexpected(J{{"kind", "UnknownCommand"}});
}

LabelKeyLookup LabelKeyStoreRole::vault_label_key(const std::string& vault_id_text) {
  return fetch_vault_label_key(platform_keychain(), vault_id_text);
}

}  // namespace zuvo::vault_label

namespace zuvo {

LabelKeyLookup fetch_vault_label_key(HostKeychain& store, std::string_view vault_id_text) {
  LabelKeyLookup out;
  auto entry = store.get(vault_id_text);
  if (!entry) {
    out.outcome = LabelKeyLookup::Outcome::Failed;
    out.error_kind = vault_label::reason_name(vault_label::label_failure_of(entry.error()).error);
    return out;
  }
  out.error_kind = vault_label::reason_name(vault_label::LabelError::KeyMissing);
  if (!*entry || (*entry)->size() != 32) {
    out.outcome = LabelKeyLookup::Outcome::NoKey;
    return out;  // a wrong-length entry wipes itself here
  }
  out.outcome = LabelKeyLookup::Outcome::Key;
  out.key = std::move(**entry);
  out.error_kind.clear();
  return out;
}

}  // namespace zuvo
