// The application folder, the vault folders and the paths inside a vault.
#include "core/paths.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/co_try.h"
#include "protocol/app_folder.h"
#include "protocol/hex.h"

namespace zuvo {
namespace {

// Uses stat, not lstat, so a link to a directory counts as one. A dangling link or any other stat
// failure answers false.
bool is_directory_following_links(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string vault_id_to_string(const VaultId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all. Digits are lower case, the only form parse_vault_folder_name accepts, so the two
    // functions round-trip.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id.bytes[i] >> 4]);
    out.push_back(kHex[id.bytes[i] & 15]);
  }
  return out;
}

// Accepts only the exact spelling that vault_id_to_string writes: 36 characters, lower case,
// dashes in their places, version 7. Anything else answers nullopt, so unrelated folders are not
// taken for vaults.
std::optional<VaultId> parse_vault_folder_name(std::string_view name) noexcept {
  if (name.size() != 36) return std::nullopt;
  for (char c : name) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  for (size_t pos : {8u, 13u, 18u, 23u}) {
    if (name[pos] != '-') return std::nullopt;
  }
  VaultId id;
  size_t out = 0;
  // Takes two digits at a time. Every group between the dashes has an even length, so name[i + 1]
  // never falls on a dash position or past the end.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    int hi = lower_hex_digit_value(name[i]), lo = lower_hex_digit_value(name[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // The high half of byte 6 is the UUID version: a third group "7abc" passes, "4abc" does not.
  if ((id.bytes[6] >> 4) != 7) return std::nullopt;
  return id;
}

// This id stands for the vault in kLegacyVaultDirName, whose folder name carries no id.
// vault_id_for_root and vault_root_for_id both depend on that pairing.
VaultId legacy_vault_id() {
  auto id = parse_vault_folder_name(LEGACY_VAULT_ID_STR);
  if (!id) std::abort();  // LEGACY_VAULT_ID_STR is a valid UUIDv7
  return *id;
}

uint64_t VaultPathProvider::now_unix_secs() const {
  // A clock set before 1970 gives a negative count, which answers 0 instead of wrapping to a huge
  // unsigned number.
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

uint64_t VaultPathProvider::now_unix_ms() const {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0
                       : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t VaultPathProvider::monotonic_ms() const {
  // The first call in the process fixes the start, shared by all providers. Values count from that
  // call, so only differences between them mean anything, and they must not be stored across runs.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::optional<Path> app_data_dir() { return roaming_app_folder(); }
std::optional<Path> local_app_data_dir() { return local_app_folder(); }

VaultId vault_id_for_root(const Path& root) {
  Path p = root;
  // A path ending in a separator has an empty file name, so "<id>/" is first cut to "<id>".
  // Without this step such a root would be taken for the legacy vault.
  if (!p.empty() && !p.has_filename()) p = p.parent_path();  // trailing separator
  if (auto id = parse_vault_folder_name(p.filename().string())) return *id;
  return legacy_vault_id();
}

Path vault_root_for_id(const Path& base, const VaultId& id) {
  if (id == legacy_vault_id()) return base / kLegacyVaultDirName;
  return base / kVaultsDirName / vault_id_to_string(id);
}

// Picks the vault when no id is known. Exactly one valid vault folder is chosen; with none, or
// with two or more, the choice would be open and the legacy folder is answered. The result need
// not exist on disk.
Path default_vault_root(const Path& base) {
  const Path legacy = base / kLegacyVaultDirName;
  std::error_code ec;
  std::filesystem::directory_iterator it(base / kVaultsDirName, ec);
  // A missing or unreadable vaults folder ends up here, without an exception, because the iterator
  // reports through ec.
  if (ec) return legacy;
  size_t count = 0;
  Path last;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const Path p = it->path();
    if (!is_directory_following_links(p)) continue;
    if (!parse_vault_folder_name(p.filename().string())) continue;
    ++count;
    // Overwritten by each match, so it is meaningful only when count ends at 1.
    last = p;
  }
  return count == 1 ? last : legacy;
}

Path vault_root_in(const Path& base, const std::optional<VaultId>& id) {
  return id ? vault_root_for_id(base, *id) : default_vault_root(base);
}

// The vault is chosen in three steps: the given id, else the provider's current vault, else the
// default of default_vault_root. Only a missing base folder gives nullopt; nothing is created or
// checked on disk.
std::optional<Path> resolve_vault_root(const VaultPathProvider& provider, const std::optional<VaultId>& id) {
  auto base = provider.base_dir();
  if (!base) return std::nullopt;
  return vault_root_in(*base, id ? id : provider.current_vault_id());
}

Result<Path, IoError> resolve_vault_root_io(const VaultPathProvider& provider, const std::optional<VaultId>& id) {
  auto root = resolve_vault_root(provider, id);
  if (!root) return std::unexpected(io_error(IoErrorKind::Other, kVaultRootResolutionFailed));
  return *root;
}

std::optional<Path> vault_root_for(const VaultPathProvider& provider, const VaultId& id) {
  auto base = provider.base_dir();
  if (!base) return std::nullopt;
  return vault_root_for_id(*base, id);
}

std::optional<Path> default_vault_root_for(const VaultPathProvider& provider) {
  auto base = provider.base_dir();
  if (!base) return std::nullopt;
  return default_vault_root(*base);
}

// Differs from resolve_vault_root when id is empty: the provider's current vault is not consulted,
// and the default root is answered directly.
std::optional<Path> vault_root_or_default(const VaultPathProvider& provider, const std::optional<VaultId>& id) {
  auto base = provider.base_dir();
  if (!base) return std::nullopt;
  return vault_root_in(*base, id);
}

Result<Path, IoError> vault_root_io_for(const VaultPathProvider& provider, const std::optional<VaultId>& id) {
  auto base = provider.base_dir();
  if (!base) return std::unexpected(io_error(IoErrorKind::Other, kVaultRootResolutionFailed));
  // The default root is answered as it is, without creating it; only the root of an explicit id is
  // created below.
  if (!id) return default_vault_root(*base);
  Path root = vault_root_for_id(*base, *id);
  TRY_VOID(fs_sync::create_dir_all(root));
  return root;
}

// The coroutine counterpart of vault_root_io_for, creating the folder through storage. The
// provider and the storage are held by reference and must live until it finishes. Every failure is
// reported as Other, so callers cannot tell the storage error apart.
asio::awaitable<Result<Path, IoError>> existing_vault_root(const VaultPathProvider& provider, VaultIo& storage,
                                                           std::optional<VaultId> id) {
  if (!id) {
    auto root = default_vault_root_for(provider);
    if (!root) co_return std::unexpected(io_error(IoErrorKind::Other, kVaultRootResolutionFailed));
    co_return *root;
  }
  auto root = vault_root_for(provider, *id);
  if (!root) co_return std::unexpected(io_error(IoErrorKind::Other, kVaultRootResolutionFailed));
  auto made = co_await storage.create_dir_all(*root);
  if (!made) co_return std::unexpected(io_error(IoErrorKind::Other, "create_dir_all failed"));
  co_return *root;
}

// Creates the notes folder but not the vault root: a missing root is NotFound, so a removed vault
// does not quietly come back as an empty one.
asio::awaitable<Result<Path, IoError>> prepare_notes_dir(VaultIo& storage, Path root) {
  Path notes = root / kNotesDirName;
  // The usual case in one look: a notes folder there means that its vault
  // folder is there too.
  if (auto there = co_await storage.is_dir(notes); there && *there) co_return notes;
  auto present = co_await storage.exists(root);
  // A failed probe says nothing about whether the root exists, so it is Other and not NotFound.
  if (!present) co_return std::unexpected(io_error(IoErrorKind::Other, "vault root probe failed"));
  if (!*present) co_return std::unexpected(io_error(IoErrorKind::NotFound, kVaultRootDoesNotExist));
  auto made = co_await storage.create_vault_dir(root, notes);
  // The root may vanish between the probe and this creation; NotFound then gives the same answer
  // as a root missing from the start.
  if (!made && made.error() == IoFailureKind::NotFound)
    co_return std::unexpected(io_error(IoErrorKind::NotFound, kVaultRootDoesNotExist));
  if (!made) co_return std::unexpected(io_error(IoErrorKind::Other, "notes dir creation failed"));
  co_return notes;
}

// The blocking form of prepare_notes_dir, with the same rule that the root must already exist. A
// root that is a plain file or cannot be examined is also NotFound, and other creation errors are
// passed on in full.
Result<Path, IoError> resolve_notes_dir(const Path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return std::unexpected(io_error(IoErrorKind::NotFound, kVaultRootDoesNotExist));
  Path notes = root / kNotesDirName;
  if (auto made = fs_sync::create_vault_dir(root, notes); !made) {
    if (made.error().kind == IoErrorKind::NotFound)
      return std::unexpected(io_error(IoErrorKind::NotFound, kVaultRootDoesNotExist));
    return std::unexpected(made.error());
  }
  return notes;
}

// An empty id means the provider's current vault here, because the root comes from
// resolve_vault_root_io. The root is then checked and the notes folder created if needed.
asio::awaitable<Result<Path, IoError>> notes_dir(VaultIo& storage, const VaultPathProvider& provider,
                                                 std::optional<VaultId> id) {
  auto root = CO_TRY(resolve_vault_root_io(provider, id));
  co_return co_await prepare_notes_dir(storage, std::move(root));
}

// An empty id means the default vault, not the current one, so pass the id explicitly when the two
// may differ. The path is only put together; the file may not exist.
Result<Path, IoFailureKind> vault_meta_path_for(const VaultPathProvider& provider,
                                                const std::optional<VaultId>& id) {
  auto root = vault_root_or_default(provider, id);
  if (!root) return std::unexpected(IoFailureKind::Other);
  return *root / kVaultMetaFileName;
}

}  // namespace zuvo
