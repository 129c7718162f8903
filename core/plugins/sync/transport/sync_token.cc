// The vault's sync token file.
#include "core/plugins/sync/transport/sync_token.h"

#include <sys/stat.h>

#include "protocol/hex.h"

namespace zuvo::sync {

// "ab" plus a line feed gives the single byte 0xAB; a lone line feed or an odd number of digits
// gives none.
std::optional<Bytes> parse_sync_token(ByteView copy) {
  if (copy.empty() || copy.back() != 0x0A) return std::nullopt;
  std::string_view digits(reinterpret_cast<const char*>(copy.data()), copy.size() - 1);
  // Hex digits are ASCII, so a valid text is valid UTF-8 too.
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  return decode_hex_vec(digits);
}

void narrow_to_owner_only(const Path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Acts only when group or others have some access, and drops the owner's execute bit as well:
  // 0644 and 0755 both become 0600.
  if ((st.st_mode & 0077) != 0) ::chmod(path.c_str(), st.st_mode & 0700 & ~0100);
}

asio::awaitable<IoResult<std::optional<Bytes>>> load_sync_token(VaultIo& io, Path root) {
  Path path = root / kSyncTokenFileName;
  narrow_to_owner_only(path);
  auto copies = co_await io.candidates(path);
  if (!copies) {
    if (copies.error() == IoFailureKind::NotFound) co_return std::optional<Bytes>{};
    co_return std::unexpected(copies.error());
  }
  // The first copy that parses wins, so a damaged copy does not hide a good one after it.
  for (const auto& copy : *copies) {
    if (auto token = parse_sync_token(copy)) co_return token;
  }
  co_return std::optional<Bytes>{};
}

// The token is only a view and an asio::awaitable does not start until awaited, so the caller
// keeps the bytes alive until then; root is held by value.
asio::awaitable<IoResult<void>> save_sync_token(VaultIo& io, Path root, ByteView token) {
  std::string text = hex_lower(token);
  text.push_back('\n');
  Bytes bytes(text.begin(), text.end());
  secure_wipe(text.data(), text.size());
  Path path = root / kSyncTokenFileName;
  auto written = co_await io.write(path, std::move(bytes), WriteOptions::replace());
  // The file is narrowed after the write, once the new content is in place; a failed write leaves
  // the mode alone.
  if (written) narrow_to_owner_only(path);
  co_return written;
}

asio::awaitable<IoResult<void>> clear_sync_token(VaultIo& io, Path root) {
  auto removed = co_await io.remove_file(root / kSyncTokenFileName);
  if (!removed && removed.error() == IoFailureKind::NotFound) co_return IoResult<void>{};
  co_return removed;
}

}  // namespace zuvo::sync
