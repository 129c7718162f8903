// Minisign public keys and signatures and their verification.
#include "desktop/services/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "desktop/runtime/files.h"
#include "protocol/base64.h"

namespace zuvo::desktop {

namespace {

// Parses minisign keys and signatures from text and checks messages or files against them. Parsing
// checks line layout, Base64, lengths and algorithm tags, and yields fixed-size arrays, so
// verification needs no further length checks. Both verify entry points reduce their input to the
// bytes that were signed, either the content or its digest, and hand them to verify_signed. That
// accepts only if the key id, the main signature and the global signature all pass.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Returns views into text, so the text must outlive them. One trailing carriage return is cut from
// each line and empty lines at the end are dropped, but empty lines in between are kept and count
// towards the line totals the parsers check.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Copies exactly N bytes without checking the source, so callers must verify the decoded length
// first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::string_view minisign_error_name(MinisignError error) {
  switch (error) {
    case MinisignError::InvalidBase64: return "InvalidBase64";
    case MinisignError::InvalidFormat: return "InvalidFormat";
    case MinisignError::NotUtf8: return "NotUtf8";
    case MinisignError::KeyMismatch: return "KeyMismatch";
    case MinisignError::BadSignature: return "BadSignature";
    case MinisignError::Io: return "Io";
  }
  return "Other";
}

Result<std::string, MinisignError> minisign_base64_decode(std::string_view text) {
  auto bytes = base64_decode_skipping_line_ends(text);
  if (!bytes) return std::unexpected(MinisignError::InvalidBase64);
  return std::string(bytes->begin(), bytes->end());
}

Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // The comment line is dropped only when exactly one line follows it; a lone comment line goes on
  // to the Base64 decoder as if it were the key.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected(MinisignError::InvalidFormat);
  std::string raw = TRY(minisign_base64_decode(lines[0]));
  // 42 is 2 tag bytes, 8 key id bytes and 32 key bytes, which fixes the offsets 2 and 10 below.
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0)
    return std::unexpected(MinisignError::InvalidFormat);
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(raw).substr(2, 8));
  copy_into(key.key, std::string_view(raw).substr(10, 32));
  return key;
}

Result<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(MinisignError::NotUtf8);
  auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(MinisignError::InvalidFormat);
  std::string raw = TRY(minisign_base64_decode(lines[1]));
  // 2 tag bytes, 8 key id bytes and 64 signature bytes make 74.
  if (raw.size() != 74) return std::unexpected(MinisignError::InvalidFormat);
  MinisignSignature sig;
  // The tags differ only in the case of the second letter, and that choice decides whether
  // verification hashes the content first.
  if (raw.compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw.compare(0, 2, "Ed") == 0) sig.prehashed = false;
  else return std::unexpected(MinisignError::InvalidFormat);
  copy_into(sig.key_id, std::string_view(raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(raw).substr(10, 64));
  // Kept without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::string global = TRY(minisign_base64_decode(lines[3]));
  if (global.size() != 64) return std::unexpected(MinisignError::InvalidFormat);
  copy_into(sig.global_signature, global);
  return sig;
}

namespace {

// Rebuilds the signed bytes as the 64 signature bytes followed by the comment text; a 20-byte
// comment gives 84 bytes. This ties the comment to this one signature, so neither can be swapped
// alone.
Result<void, MinisignError> verify_global(const MinisignPublicKey& key, const MinisignSignature& sig) {
  std::vector<std::uint8_t> signed_part(sig.signature.begin(), sig.signature.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0)
    return std::unexpected(MinisignError::BadSignature);
  return {};
}

// Expects signed_bytes in final form: the raw content for the legacy tag, the 64-byte digest for
// the prehashed one. The key id is compared first so that a signature by another key reports
// KeyMismatch rather than BadSignature.
Result<void, MinisignError> verify_signed(const MinisignPublicKey& key, const MinisignSignature& sig,
                                          ByteView signed_bytes) {
  if (sig.key_id != key.key_id) return std::unexpected(MinisignError::KeyMismatch);
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0)
    return std::unexpected(MinisignError::BadSignature);
  return verify_global(key, sig);
}

}  // namespace

Result<void, MinisignError> minisign_verify(const MinisignPublicKey& key,
                                            const MinisignSignature& signature, ByteView message) {
  if (!signature.prehashed) return verify_signed(key, signature, message);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // Unkeyed and at the maximum output length of 64 bytes; a different length or a key would give a
  // digest the signature does not match.
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
  return verify_signed(key, signature, digest);
}

Result<void, MinisignError> minisign_verify_file(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which is
  // reported as Io.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(MinisignError::Io);
  struct stat st{};
  // Directories, pipes and devices are refused; the check uses the open descriptor, so it concerns
  // the same file that is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(MinisignError::Io);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (signature.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Memory use stays at 64 KiB whatever the file size. With full reads, a 150000-byte file
    // arrives as 65536, 65536 and 18928 bytes, then a read of 0 ends the loop.
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      // A read interrupted by a signal has consumed nothing, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::unexpected(MinisignError::Io);
      }
      if (n == 0) break;
      crypto_generichash_update(&state, chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return verify_signed(key, signature, digest);
  }
  // The legacy form signs the whole file: map it rather than copy it.
  if (size == 0) {
    ::close(fd);
    // mmap rejects a length of zero, so an empty file is verified as an empty message instead.
    return verify_signed(key, signature, {});
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return std::unexpected(MinisignError::Io);
  // The mapping stays valid after the descriptor is closed, but must last until this call returns;
  // the result holds no view into it.
  auto r = verify_signed(key, signature, ByteView(static_cast<const std::uint8_t*>(mapped), size));
  ::munmap(mapped, size);
  return r;
}

// Returns the value of the first matching token. In "timestamp:17 file:app.bin" the name "file"
// gives "app.bin". The name must be followed directly by the colon, so "fil" matches nothing, and
// "file:" gives an empty string rather than nullopt.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    auto end = comment.find_first_of("\t ");
    std::string_view token = comment.substr(0, end);
    // The size test comes first because it keeps the index of the colon inside the token.
    if (token.size() > name.size() && token.starts_with(name) && token[name.size()] == ':')
      return std::string(token.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace zuvo::desktop
