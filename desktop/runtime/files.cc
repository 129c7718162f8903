// Small file helpers of the shell.
#include "desktop/runtime/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/vault_io.h"
#include "format/vault_io.h"
#include "protocol/hex.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

namespace {
// Reads errno, so it must run straight after the failed call; a close in between could replace the
// code.
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

// The error's kind is judged before its OS code, so WriteZero comes back as "no space on device"
// whatever code it carried.
Result<void, std::error_code> write_file_atomic_local(const fs::path& target, std::string_view bytes) {
  auto r = zuvo::write_file_atomic(
      target, ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), true);
  if (r) return {};
  switch (r.error().kind) {
    case IoErrorKind::NotFound: return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    case IoErrorKind::PermissionDenied: return std::unexpected(std::make_error_code(std::errc::permission_denied));
    case IoErrorKind::StorageFull:
    case IoErrorKind::WriteZero: return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    default: break;
  }
  // A zero code would make an error_code that tests as success, so EIO stands in when the storage
  // layer gave none.
  int code = r.error().os_code ? r.error().os_code : EIO;
  return std::unexpected(std::error_code(code, std::generic_category()));
}

// Works from the top down by calling itself on the parent first: for a/b/c with only a present, b
// is made, then c. A folder that already exists returns at once and keeps the mode it has.
Result<void, std::error_code> create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::path parent = folder.parent_path();
  // The recursion ends at an empty parent (a relative name) or at a path that is its own parent
  // (the root).
  if (!parent.empty() && parent != folder) TRY_VOID(create_private_folders(parent));
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may take more than it leaves; the program's folders are 0700.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(last_error());
  } else if (errno != EEXIST) {
    return std::unexpected(last_error());
  }
  // EEXIST also covers a plain file of that name, or a folder someone else made since the first
  // check; only the folder passes here.
  if (!fs::is_directory(folder, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::optional<std::string> read_file_text(const fs::path& path) {
  // A stream opens a folder and reads it as empty; the plain read refuses it.
  auto bytes = fs_sync::read_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

namespace {

// Records one top-level boolean member and refuses a repeated one.
struct FlagSax : nlohmann::json_sax<nlohmann::json> {
  // Keeps a view of the key, so the caller's text must outlive the parse.
  explicit FlagSax(std::string_view k) : wanted(k) {}
  std::string_view wanted;
  // Containers open around the current event; members of the top-level object arrive at depth 1.
  int depth = 0;
  bool top_is_object = false;
  // Set by the wanted key and cleared by the value that follows it, so only that value is judged.
  bool at_enabled = false;
  int enabled_seen = 0;
  std::optional<bool> value;
  bool bad_type = false;

  // Takes every scalar value, with nullopt for one that is not a boolean: {"enabled": 1} sets
  // bad_type, while {"a": {"enabled": 1}} leaves it alone because that key came at depth 2.
  void scalar(std::optional<bool> b) {
    if (depth == 1 && at_enabled) {
      if (b) value = b;
      else bad_type = true;
    }
    at_enabled = false;
  }
  bool null() override { scalar(std::nullopt); return true; }
  bool boolean(bool v) override { scalar(v); return true; }
  bool number_integer(number_integer_t) override { scalar(std::nullopt); return true; }
  bool number_unsigned(number_unsigned_t) override { scalar(std::nullopt); return true; }
  bool number_float(number_float_t, const string_t&) override { scalar(std::nullopt); return true; }
  bool string(string_t&) override { scalar(std::nullopt); return true; }
  bool binary(binary_t&) override { scalar(std::nullopt); return true; }
  bool start_object(std::size_t) override {
    if (depth == 0) top_is_object = true;
    // Tested before depth grows, while the container still counts as a value of the top-level
    // object.
    if (depth == 1 && at_enabled) bad_type = true;
    at_enabled = false;
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1 && k == wanted) {
      at_enabled = true;
      ++enabled_seen;
    }
    // A repeated key does not stop the parse; the count is judged once the parse has ended.
    return true;
  }
  bool end_object() override { --depth; return true; }
  bool start_array(std::size_t) override {
    if (depth == 1 && at_enabled) bad_type = true;
    at_enabled = false;
    ++depth;
    return true;
  }
  bool end_array() override { --depth; return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

std::optional<bool> read_enabled_flag(std::string_view text) { return read_bool_member(text, "enabled"); }

std::optional<bool> read_bool_member(std::string_view text, std::string_view key) {
  FlagSax sax(key);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                      nlohmann::json::input_format_t::json, true);
  // {"enabled": true, "enabled": true} counts 2 and gives nullopt, although both values agree.
  if (!ok || !sax.top_is_object || sax.enabled_seen != 1 || sax.bad_type) return std::nullopt;
  return sax.value;
}

// Owns `fd` from the call on and closes it on success and failure alike. A read may return less
// than asked, hence the loop; a count below `size` means the file ended first.
Result<std::size_t, int> read_up_to_and_close(int fd, void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

Result<std::string, std::error_code> sha256_file(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // O_NOFOLLOW makes the open fail if the name has become a link since the lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, sha256_md(), nullptr);
  std::string chunk(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec = last_error();
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // The digest is returned as 32 raw bytes, not as hex text.
  return std::string(reinterpret_cast<char*>(md), 32);
}

std::uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0; the plain cast would wrap to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {
// Adds to the caller's running totals. A folder counts as one entry and no bytes of its own: a
// 5-byte file beside a folder holding a 7-byte file gives 3 entries and 12 bytes.
void add_usage(const fs::path& dir, std::uint64_t& entries, std::uint64_t& bytes) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat st {};
    // lstat describes a link itself, so its target is neither counted nor entered.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    ++entries;
    if (S_ISDIR(st.st_mode)) {
      add_usage(it->path(), entries, bytes);
      continue;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Compares with the room left, since the sum itself could wrap: with 10 bytes of room, a size
    // of 11 sets the maximum.
    bytes = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + size;
  }
}
}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> directory_usage(const fs::path& folder) {
  std::error_code ec;
  // Tried here first because add_usage returns silently on a folder it cannot open, which would
  // look like an empty one.
  fs::directory_iterator probe(folder, ec);
  if (ec) return std::nullopt;
  std::uint64_t entries = 0, bytes = 0;
  add_usage(folder, entries, bytes);
  return std::make_pair(entries, bytes);
}

}  // namespace zuvo::desktop
