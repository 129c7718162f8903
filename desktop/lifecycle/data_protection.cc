// This device's protection of small secrets on the Secret Service.
#include "desktop/lifecycle/data_protection.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "protocol/aead.h"
#include "protocol/hex.h"

namespace zuvo::desktop {
namespace {

// libsecret matches the schema name and the "context" attribute in searches, so changing either
// hides every master already stored and the files sealed under them stop opening. The attribute
// list must end with the null entry. The static keeps the returned pointer valid for the life of
// the process.
const SecretSchema* schema() {
  static const SecretSchema s = {"quvant.desktop.DataProtection",
                                 SECRET_SCHEMA_NONE,
                                 {{"context", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Makes lookup and store one step for the threads of this process. Without it two first uses of a
// label could both see Absent, and the second store would replace the master the first one had
// just sealed with.
std::mutex g_master_mu;

// Only Found sets the key. Absent lets master_get_or_create store a new master; Unavailable means
// the answer is not known and nothing may be created or given up.
enum class Lookup { Found, Absent, Unavailable };

// Whether the default collection, where masters are stored, is locked; a
// failure to tell counts as locked.
bool default_collection_locked(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) {
    g_error_free(error);
    if (collection) g_object_unref(collection);
    return true;
  }
  if (!collection) return false;  // none yet: a store creates it
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked;
}

// The master key of a label; the text form in the keyring is 64 hex digits.
// The search unlocks what it can (the user may be asked). A locked keyring
// is never a missing key: a match that stays locked, or no match while the
// default collection is locked (a locked collection need not show its
// items), answers Unavailable. Absent there would make callers drop sealed
// files or seal new ones under a fresh master that replaces the locked one.
Lookup lookup_master(std::string_view label, Key32& out) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error || !service) {
    if (error) g_error_free(error);
    if (service) g_object_unref(service);
    return Lookup::Unavailable;
  }
  // libsecret reads a C string, and a string_view need not end in a null byte.
  std::string l(label);
  GHashTable* attributes = secret_attributes_build(schema(), "context", l.c_str(), nullptr);
  // Without SECRET_SEARCH_ALL at most one match comes back, so only the first list element is
  // looked at below.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(service, schema(), attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  // Starts as Unavailable, so a failed search, an item that stays locked and an item without a
  // loaded secret all keep that answer with no branch of their own.
  Lookup result = Lookup::Unavailable;
  if (error) {
    g_error_free(error);
  } else if (!items) {
    result = default_collection_locked(service) ? Lookup::Unavailable : Lookup::Absent;
  } else if (!secret_item_get_locked(SECRET_ITEM(items->data))) {
    if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data))) {
      gsize length = 0;
      const gchar* text = secret_value_get(value, &length);
      auto bytes = parse_lower_hex_32(std::string_view(text, length));
      secret_value_unref(value);  // wipes the text
      // An unlocked item whose text is not 64 lowercase hex digits counts as no key, and
      // master_get_or_create then stores a new one.
      result = Lookup::Absent;
      if (bytes) {
        out = Key32(std::span<const uint8_t, 32>(*bytes));
        secure_wipe(bytes->data(), bytes->size());
        result = Lookup::Found;
      }
    }
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return result;
}

// Must be called without g_master_mu held, since the mutex is not recursive. Any answer but Absent
// goes straight back, so an unreachable keyring never leads to a new master.
Lookup master_get_or_create(std::string_view label, Key32& out) {
  std::lock_guard lock(g_master_mu);
  Lookup l = lookup_master(label, out);
  if (l != Lookup::Absent) return l;
  Key32 fresh;
  if (!secure_random(fresh.span())) return Lookup::Unavailable;
  std::string hex = hex_lower(fresh.view());
  std::string l_text(label);
  std::string display = "Quvant device data protection (" + l_text + ")";
  GError* error = nullptr;
  // The "context" attribute has to be the one lookup_master searches by, or the next lookup would
  // miss this item. The display text is only a label for the user.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, display.c_str(), hex.c_str(), nullptr,
                                           &error, "context", l_text.c_str(), nullptr);
  secure_wipe(hex.data(), hex.size());
  if (error) g_error_free(error);
  if (!ok) return Lookup::Unavailable;
  // Handed out only after the keyring took it; otherwise a file could be sealed under a key that
  // is gone when this call returns.
  out = std::move(fresh);
  return Lookup::Found;
}

// Together with the process id this gives each write its own temporary name: process 4242 writes
// "device-key.dpapi.4242.0.dpapi.tmp" first, then "device-key.dpapi.4242.1.dpapi.tmp".
std::atomic<uint64_t> g_write_counter{0};

}  // namespace

// Puts the 24 nonce bytes in front of the sealed bytes, where dp_open_with looks for them. The
// label is bound in as associated data, so the same bytes do not open under another label. A nonce
// must not be used twice with one master.
Result<Bytes, ProtectError> dp_seal_with(const Key32& master, const Nonce24& nonce, ByteView secret,
                                         std::string_view label) {
  if (secret.size() >= (uint64_t{1} << 32)) return std::unexpected(ProtectError::Failed);
  auto sealed = aead_seal(master.span(), nonce, secret,
                          ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  if (!sealed) return std::unexpected(ProtectError::Failed);
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<SecretBytes, UnprotectError> dp_open_with(const Key32& master, ByteView sealed, std::string_view label) {
  // At least 56 bytes are needed, which also keeps the 24-byte nonce view and the subspan after it
  // inside the buffer.
  if (sealed.size() < 24 + 32) return std::unexpected(UnprotectError::DoesNotOpen);
  auto opened = aead_open(master.span(), NonceView(sealed.data(), 24), sealed.subspan(24),
                          ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  if (!opened) return std::unexpected(UnprotectError::DoesNotOpen);
  return std::move(*opened);
}

Result<Bytes, ProtectError> dp_protect(ByteView secret, std::string_view label) {
  // Checked before the keyring is touched, so an oversized secret neither prompts the user nor
  // creates a master. 4294967295 bytes pass, 4294967296 do not.
  if (secret.size() >= (uint64_t{1} << 32)) return std::unexpected(ProtectError::Failed);
  Key32 master;
  if (master_get_or_create(label, master) != Lookup::Found) return std::unexpected(ProtectError::Unavailable);
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(ProtectError::Failed);
  return dp_seal_with(master, nonce, secret, label);
}

// Looks a master up but never creates one: a new key could not open old bytes, so Absent becomes
// DoesNotOpen. The lock covers the keyring lookup alone, not the decryption.
Result<SecretBytes, UnprotectError> dp_unprotect(ByteView sealed, std::string_view label) {
  Key32 master;
  Lookup l;
  {
    std::lock_guard lock(g_master_mu);
    l = lookup_master(label, master);
  }
  if (l == Lookup::Unavailable) return std::unexpected(UnprotectError::Unavailable);
  if (l == Lookup::Absent) return std::unexpected(UnprotectError::DoesNotOpen);
  return dp_open_with(master, sealed, label);
}

Result<void, IoError> write_sealed_file(const std::filesystem::path& target, ByteView bytes, bool* failed_at_move) {
  if (failed_at_move) *failed_at_move = false;
  if (target.has_parent_path())
    if (auto made = fs_sync::create_dir_all(target.parent_path()); !made) return std::unexpected(made.error());
  // The temporary file sits beside the target so that the rename stays within one file system and
  // swaps the file in a single step.
  std::string tmp_name = target.filename().string() + "." + std::to_string(::getpid()) + "." +
                         std::to_string(g_write_counter.fetch_add(1)) + ".dpapi.tmp";
  std::filesystem::path tmp = target.parent_path() / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "create temporary key file"));
  // Each failure after the open goes through here, so no temporary file is left behind.
  auto fail = [&](IoError e) -> Result<void, IoError> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    return fail(w.error());
  }
  // Flushed before the rename, so that after a crash the target name does not stand for bytes that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    // errno is read before close, which may overwrite it.
    IoError e = io_error_from_errno(errno, "flush key file");
    ::close(fd);
    return fail(e);
  }
  ::close(fd);
  if (auto r = rename_replace(tmp, target, true); !r) {
    if (failed_at_move) *failed_at_move = true;
    return fail(r.error());
  }
  return {};
}

// Callers build a file name from the accepted text. With '/' and '.' excluded, a name such as
// "../x" cannot lead out of the folder. Plain ranges are compared because isalnum depends on the
// locale.
bool account_name_accepted(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace zuvo::desktop
