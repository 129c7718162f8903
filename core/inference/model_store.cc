/*
 * Remembers on disk which model file serves each role, and vets, checks and removes those files.
 * The choice is a text marker per role in the models folder, written by record_model_path and read
 * back by the other methods. The transcription model also has a digest record, stored with the
 * file's size and modification time so that an unchanged file need not be hashed again. Removal
 * follows the marker and deletes model files only when they lie inside the models folder. Failures
 * are reduced to an IoFailureKind in the helpers and become a ModelStoreError in most of the
 * public methods.
 */
#include "core/inference/model_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <type_traits>
#include <iterator>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vault_io.h"
#include "ml/gguf/gguf.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace zuvo::inference {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of ModelRole in both directions, so the order has to follow the
// enum. The ids also name the marker files, so a renamed id would no longer find its old marker.
constexpr std::string_view kRoleIds[] = {"generation", "transcription", "tag"};
// The ids of the downloadable models; their install folders are "<id>-<label>".
constexpr std::string_view kDownloadIds[] = {"tag"};

// Treats the code's value as an errno, which is what filesystem calls report on POSIX systems.
IoFailureKind classify_ec(const std::error_code& ec) {
  return classify_io_error(io_error_from_errno(ec.value(), "model store"));
}

ModelStoreError io_of(IoFailureKind k) { return ModelStoreError::io_error(k); }

// A fixed ASCII set, so the result depends on neither the locale nor the sign of char, as
// std::isspace would.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Whole-file read: none when missing, the class of any other failure.
Result<std::optional<std::string>, IoFailureKind> read_text_file(const fs::path& path) {
  // A missing file can show up as an error code or as a status, so both are tested. The file may
  // also vanish before the read, which is why ENOENT there counts as missing too.
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(classify_ec(ec));
  }
  if (!fs::exists(st)) return std::optional<std::string>{};
  if (fs::is_directory(st)) return std::unexpected(IoFailureKind::Other);
  auto bytes = fs_sync::read_file(path);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return std::optional<std::string>{};
    return std::unexpected(classify_io_error(bytes.error()));
  }
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

// Compares whole components, not text, so "/a/bc" does not begin with "/a/b". A trailing slash
// adds an empty last component and would spoil the match, so callers pass normalised or canonical
// paths where it matters.
bool components_begin_with(const fs::path& child, const fs::path& base) {
  auto c = child.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++c) {
    if (c == child.end() || *c != *b) return false;
  }
  return true;
}

// Each path being a prefix of the other leaves equality as the only possibility.
bool same_components(const fs::path& a, const fs::path& b) {
  return components_begin_with(a, b) && components_begin_with(b, a);
}

// A file that is already gone counts as removed, so a removal that stopped halfway can be run
// again.
Result<void, IoFailureKind> remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(classify_ec(ec));
  return {};
}

Result<void, IoFailureKind> write_text(const fs::path& path, std::string_view text) {
  auto w = write_digest_file(path, text);
  if (!w) return std::unexpected(classify_io_error(w.error()));
  return {};
}

// Strict decimal parser: no blanks, no empty input, a sign only for signed types, and out is
// written only on success. The whole string must be digits after the sign.
template <typename T>
bool parse_decimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if constexpr (std::is_signed_v<T>) {
    if (s[0] == '-' || s[0] == '+') {
      neg = s[0] == '-';
      i = 1;
    }
  }
  if (i == s.size()) return false;
  T v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    T d = static_cast<T>(s[i] - '0');
    if (neg) {
      // Negative numbers are built downwards, so the minimum can be read although its positive
      // counterpart does not exist. In eight bits, "-128" passes because -12 is not below (-128 +
      // 8) / 10 = -12, while "-129" fails against -11.
      if (v < (std::numeric_limits<T>::min() + d) / 10) return false;
      v = static_cast<T>(v * 10 - d);
    } else {
      if (v > (std::numeric_limits<T>::max() - d) / 10) return false;
      v = static_cast<T>(v * 10 + d);
    }
  }
  out = v;
  return true;
}

// std::to_string has no overload for __int128, so the digits are taken from the low end and put in
// front one at a time.
std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Adding 1 before the negation keeps the minimum value from overflowing; the 1 is given back in
  // unsigned arithmetic. For -5 this is -(-4) + 1 = 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

}  // namespace

std::string_view model_role_id(ModelRole role) { return kRoleIds[static_cast<size_t>(role)]; }

// The match is exact and case-sensitive. The position found is cast back to the enum, the reverse
// of model_role_id.
Result<ModelRole, ModelStoreError> parse_model_role(std::string_view id) {
  for (size_t i = 0; i < std::size(kRoleIds); ++i)
    if (kRoleIds[i] == id) return static_cast<ModelRole>(i);
  return std::unexpected(ModelStoreError::of(ModelStoreError::Kind::InvalidRole));
}

// Errors without data become a JSON string, and those with data an object with one key, for
// example {"UnusableModel":{"file":"tokenizer.json","reason":"CompanionMissing"}}.
std::string serialize_model_store_error(const ModelStoreError& e) {
  switch (e.kind) {
    case ModelStoreError::Kind::InsideVaultTree: return "\"InsideVaultTree\"";
    case ModelStoreError::Kind::InvalidRole: return "\"InvalidRole\"";
    case ModelStoreError::Kind::RecordedModelMissing: return "\"RecordedModelMissing\"";
    case ModelStoreError::Kind::DigestMismatch: return "\"DigestMismatch\"";
    case ModelStoreError::Kind::UnusableModel: {
      nlohmann::json why;
      switch (e.reason) {
        case UnusableReason::NotGguf: why["reason"] = "NotGguf"; break;
        case UnusableReason::OtherArchitecture: why["reason"] = "OtherArchitecture"; why["found"] = e.detail; break;
        case UnusableReason::CompanionMissing: why["reason"] = "CompanionMissing"; why["file"] = e.detail; break;
      }
      // The detail can be text taken from a model file and may not be valid UTF-8. With the
      // default handler dump would throw on it; replace puts a substitute character there.
      return nlohmann::json{{"UnusableModel", why}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case ModelStoreError::Kind::Io: break;
  }
  return "{\"Io\":{\"kind\":\"" + std::string(io_failure_kind_name(e.io)) + "\"}}";
}

// Gives a fixed word per kind. The reason and detail of an unusable model are left out of the log
// text.
std::string_view model_store_error_log_text(const ModelStoreError& e) {
  switch (e.kind) {
    case ModelStoreError::Kind::InsideVaultTree: return "inside_vault_tree";
    case ModelStoreError::Kind::InvalidRole: return "invalid_role";
    case ModelStoreError::Kind::RecordedModelMissing: return "recorded_model_missing";
    case ModelStoreError::Kind::DigestMismatch: return "digest_mismatch";
    case ModelStoreError::Kind::UnusableModel: return "unusable_model";
    case ModelStoreError::Kind::Io: break;
  }
  return "io";
}

fs::path ModelStore::marker_path(ModelRole role) const {
  return models_dir() / (std::string(model_role_id(role)) + ".path");
}

// Creates the models folder if needed and answers its path, so callers use it before they write
// there.
Result<fs::path, IoFailureKind> ModelStore::ensure_models_dir() const {
  const fs::path dir = models_dir();
  // Missing parents first, each created private.
  std::vector<fs::path> missing;
  // Climbs until something exists. A relative path ends at an empty parent, while the root is its
  // own parent, so the test at the bottom keeps the loop from running forever.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Collected from the inside out, so the reverse order creates parents before children. EEXIST is
  // fine: something else may have made the folder since the check.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(classify_io_error(io_error_from_errno(errno, "mkdir")));
  }
  std::error_code ec;
  // EEXIST does not say what exists. This catches a plain file that sits where the folder should
  // be.
  if (!fs::is_directory(dir, ec)) return std::unexpected(ec ? classify_ec(ec) : IoFailureKind::Other);
  return dir;
}

// Missing files, folders and unreadable paths all give nullopt; the caller cannot tell them apart.
std::optional<fs::path> existing_model_path(const fs::path& base, std::string_view a, std::string_view b,
                                            std::string_view c) {
  fs::path p = base / a / b / c;
  std::error_code ec;
  if (fs::is_regular_file(p, ec) && !ec) return p;
  return std::nullopt;
}

std::optional<fs::path> shipped_transcription_model(const std::optional<fs::path>& resources) {
  if (!resources) return std::nullopt;
  return existing_model_path(*resources, "models", "whisper", "model.gguf");
}

// Answers what the marker says without looking at the model file. A missing or blank marker means
// that no model is recorded, while text that is not UTF-8 is an error.
Result<std::optional<fs::path>, IoFailureKind> ModelStore::read_recorded_model_path(ModelRole role) const {
  auto text = TRY(read_text_file(marker_path(role)));
  if (!text) return std::optional<fs::path>{};
  if (!is_valid_utf8(*text)) return std::unexpected(IoFailureKind::Other);
  std::string_view t = trim(*text);
  if (t.empty()) return std::optional<fs::path>{};
  return std::optional<fs::path>(fs::path(std::string(t)));
}

// Size and modification time stand in for the content when deciding whether a stored digest still
// holds. stat follows symbolic links, so a link to a regular file is accepted.
Result<ModelFingerprint, IoFailureKind> model_file_fingerprint(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(classify_io_error(io_error_from_errno(errno, "stat")));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoFailureKind::Other);
  ModelFingerprint f;
  f.size_bytes = static_cast<uint64_t>(st.st_size);
  // Widened before the multiplication, since large second counts would overflow 64 bits as
  // nanoseconds. 2 s and 5 ns give 2000000005.
  __int128 nanos = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Times before 1970 become 0. Stored and fresh fingerprints both pass through here, so they
  // still compare equal.
  f.modified_unix_nanos = nanos < 0 ? 0 : nanos;
  return f;
}

Result<std::optional<fs::path>, ModelStoreError> ModelStore::recorded_model_path_checked(ModelRole role) const {
  auto recorded = read_recorded_model_path(role);
  if (!recorded) return std::unexpected(io_of(recorded.error()));
  if (!*recorded) return std::optional<fs::path>{};
  auto fp = model_file_fingerprint(**recorded);
  if (!fp) {
    // NotFound and Other, the latter including a folder in the file's place, both mean that the
    // recorded model is no longer there. Other failures stay Io, so the caller does not take them
    // for a missing model.
    if (fp.error() == IoFailureKind::NotFound || fp.error() == IoFailureKind::Other)
      return std::unexpected(ModelStoreError::of(ModelStoreError::Kind::RecordedModelMissing));
    return std::unexpected(io_of(fp.error()));
  }
  return *recorded;
}

// Three lines: digest in hex, size, modification time in nanoseconds. parse_digest_record reads
// them back in this order, so the two must change together.
std::string format_digest_record(const Digest& digest, uint64_t size, __int128 modified_nanos) {
  return hex_lower(ByteView(digest.data(), digest.size())) + "\n" + std::to_string(size) + "\n" +
         int128_text(modified_nanos);
}

// Accepts Windows line endings and blanks around the values and ignores lines after the third. Any
// malformed part voids the whole record, and the caller then hashes the model again.
std::optional<std::pair<Digest, ModelFingerprint>> parse_digest_record(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(trim(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // The line count is tested first, which makes the indexing valid. The length of 64 keeps the
  // highest index used below, 2 * 31 + 1 = 63, in range.
  if (lines.size() < 3 || lines[0].size() != 64 || !is_hex(lines[0])) return std::nullopt;
  Digest d{};
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) {
      return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
    };
    d[i] = static_cast<uint8_t>(nib(lines[0][2 * i]) << 4 | nib(lines[0][2 * i + 1]));
  }
  ModelFingerprint f;
  if (!parse_decimal(lines[1], f.size_bytes) || !parse_decimal(lines[2], f.modified_unix_nanos)) return std::nullopt;
  return std::pair{d, f};
}

// Works on the text alone: the disk is not consulted and symbolic links are not resolved.
// "/a/./b/../c" becomes "/a/c", and a trailing slash disappears with its empty part.
fs::path lexical_normalize_path(const fs::path& path) {
  fs::path out;
  if (path.has_root_name()) out = path.root_name();
  if (path.has_root_directory()) out /= path.root_directory();
  // Number of root components, which ".." must not remove: "/../x" becomes "/x".
  size_t base_len = std::distance(out.begin(), out.end());
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (static_cast<size_t>(std::distance(out.begin(), out.end())) > base_len) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// Resolves symbolic links, so a link inside base that points elsewhere counts as outside.
// canonical fails on a path that does not exist; that side then falls back to the lexical form.
bool path_is_within(const fs::path& child, const fs::path& base) {
  auto canon = [](const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? lexical_normalize_path(p) : c;
  };
  return components_begin_with(canon(child), canon(base));
}

// Refuses the backslash as well as the slash, although POSIX allows a backslash in a file name.
bool is_plain_file_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos;
}

// The 13 is the dash plus twelve lower-case hex digits: "tag-0123456789ab" has 3 + 13 = 16
// characters. Backup folders with an ".old-" suffix fail on length. remove_model_files deletes a
// whole folder only if this test passes.
bool is_install_folder_name(std::string_view name) {
  for (auto id : kDownloadIds) {
    if (name.size() != id.size() + 13 || !name.starts_with(id) || name[id.size()] != '-') continue;
    if (is_lower_hex(name.substr(id.size() + 1))) return true;
  }
  return false;
}

// Answers the first match in directory order, which is unspecified. A folder that cannot be read
// looks the same as one without a match.
std::optional<fs::path> find_entry_with_prefix(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (path_text_lossy(it->path().filename()).starts_with(prefix)) return it->path();
  }
  return std::nullopt;
}

Result<void, IoError> write_digest_file(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), true);
}

Result<void, IoFailureKind> classify_remove_error(const std::error_code& ec) {
  if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(classify_ec(ec));
}

std::string path_text_lossy(const fs::path& path) {
  return lossy_utf8_per_byte(path.native());
}

// Normalises first, so ".." parts cannot hide that a path leads into the vaults folder. The
// location is tested before the file is looked at, and the normalised path is answered because
// that is what gets recorded.
Result<fs::path, ModelStoreError> ModelStore::vet_candidate(const fs::path& candidate) const {
  const fs::path vaults = lexical_normalize_path(app_data / "vaults");
  const fs::path normal = lexical_normalize_path(candidate);
  if (components_begin_with(normal, vaults))
    return std::unexpected(ModelStoreError::of(ModelStoreError::Kind::InsideVaultTree));
  // Only the success matters here: it shows that the path leads to a regular file.
  auto fp = model_file_fingerprint(normal);
  if (!fp) return std::unexpected(io_of(fp.error()));
  return normal;
}

// Checks the architecture for the role and then the files that must sit next to the model. It
// writes nothing and is separate from record_model_path, which does not call it.
Result<void, ModelStoreError> check_model_for_role(ModelRole role, const fs::path& file) {
  auto gguf = ml::gguf::open_file(file);
  if (!gguf) {
    // A file that could not be opened keeps its system error as Io; a file that opened but did not
    // parse is reported as NotGguf.
    if (gguf.error().kind == ml::ErrorKind::Unopened)
      return std::unexpected(io_of(classify_io_error(io_error_from_errno(gguf.error().sys_errno, "open"))));
    return std::unexpected(ModelStoreError::unusable(UnusableReason::NotGguf));
  }
  const std::optional<std::string> arch = gguf->string("general.architecture");
  std::vector<std::string_view> companions{"tokenizer.json"};
  if (role == ModelRole::Transcription) {
    // A file without the architecture key is still accepted if it contains this whisper tensor.
    // When the key is present it decides alone.
    const bool whisper = arch ? *arch == "whisper" : gguf->tensor("model.encoder.conv1.weight") != nullptr;
    if (!whisper) return std::unexpected(ModelStoreError::unusable(UnusableReason::OtherArchitecture, arch.value_or("")));
    // Put in front, so config.json is the one named when both companions are missing.
    companions.insert(companions.begin(), "config.json");
  } else if (arch != "qwen2") {
    return std::unexpected(ModelStoreError::unusable(UnusableReason::OtherArchitecture, arch.value_or("")));
  }
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  for (std::string_view name : companions) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / name, ec))
      return std::unexpected(ModelStoreError::unusable(UnusableReason::CompanionMissing, std::string(name)));
  }
  return {};
}

Result<fs::path, ModelStoreError> ModelStore::record_model_path(ModelRole role, const fs::path& candidate) const {
  auto vetted = vet_candidate(candidate);
  if (!vetted) return std::unexpected(vetted.error());
  const fs::path normal = *vetted;
  // Taken before hashing. If the file changes while it is being hashed, the stored size or time no
  // longer fits, and the next digest request hashes it again.
  auto fp = model_file_fingerprint(normal);
  if (!fp) return std::unexpected(io_of(fp.error()));
  auto dir = ensure_models_dir();
  if (!dir) return std::unexpected(io_of(dir.error()));
  if (role == ModelRole::Transcription) {
    auto d = digest(normal);
    if (!d) return std::unexpected(io_of(d.error()));
    auto w = write_text(*dir / kDigestRecordName, format_digest_record(*d, fp->size_bytes, fp->modified_unix_nanos));
    if (!w) return std::unexpected(io_of(w.error()));
  }
  // The marker goes last: a failure in an earlier step leaves the previous choice of model in
  // force.
  auto w = write_text(marker_path(role), path_text_lossy(normal));
  if (!w) return std::unexpected(io_of(w.error()));
  return normal;
}

Result<std::optional<Digest>, ModelStoreError> ModelStore::transcription_model_digest(
    const std::optional<fs::path>& shipped) const {
  auto recorded = read_recorded_model_path(ModelRole::Transcription);
  if (!recorded) return std::unexpected(io_of(recorded.error()));
  // A recorded model wins over the shipped one, even when its file has gone; the fingerprint below
  // then reports the error.
  std::optional<fs::path> model = *recorded ? *recorded : shipped;
  if (!model) return std::optional<Digest>{};
  std::optional<std::pair<Digest, ModelFingerprint>> stored;
  // An unreadable or malformed record counts as no record. It only costs a new hash.
  if (auto text = read_text_file(models_dir() / kDigestRecordName); text && *text) stored = parse_digest_record(**text);
  auto fp = model_file_fingerprint(*model);
  if (!fp) return std::unexpected(io_of(fp.error()));
  // Equal size and modification time are enough to reuse the digest, which avoids reading the
  // whole model.
  if (stored && stored->second == *fp) return std::optional<Digest>(stored->first);
  auto d = digest(*model);
  if (!d) return std::unexpected(io_of(d.error()));
  auto fp2 = model_file_fingerprint(*model);
  if (!fp2) return std::unexpected(io_of(fp2.error()));
  auto dir = ensure_models_dir();
  if (!dir) return std::unexpected(io_of(dir.error()));
  auto w = write_text(*dir / kDigestRecordName, format_digest_record(*d, fp2->size_bytes, fp2->modified_unix_nanos));
  if (!w) return std::unexpected(io_of(w.error()));
  return std::optional<Digest>(*d);
}

// Without a recorded model it just clears the marker and, for transcription, the digest record, so
// repeating the call does no harm.
Result<void, ModelStoreError> ModelStore::remove_model_files(ModelRole role) const {
  auto recorded = read_recorded_model_path(role);
  if (!recorded) return std::unexpected(io_of(recorded.error()));
  if (*recorded) {
    auto dir = ensure_models_dir();
    if (!dir) return std::unexpected(io_of(dir.error()));
    const fs::path& file = **recorded;
    // A model the user keeps elsewhere is not deleted; only the marker that points to it goes.
    if (path_is_within(file, *dir)) {
      const fs::path parent = file.parent_path();
      // A folder goes only when it is an install folder: a user's own folder
      // below the models folder keeps its other files.
      bool whole_folder = !parent.empty() && !same_components(parent, *dir) && path_is_within(parent, *dir) &&
                          is_install_folder_name(path_text_lossy(parent.filename()));
      if (whole_folder) {
        std::error_code ec;
        // Takes the companion files, such as tokenizer.json, along with the model.
        fs::remove_all(parent, ec);
        if (auto r = classify_remove_error(ec); !r) return std::unexpected(io_of(r.error()));
      } else if (auto r = remove_file_if_present(file); !r) {
        return std::unexpected(io_of(r.error()));
      }
    }
  }
  // Removed after the model files, so when a deletion fails the marker still names them and the
  // removal can be repeated.
  if (auto r = remove_file_if_present(marker_path(role)); !r) return std::unexpected(io_of(r.error()));
  if (role == ModelRole::Transcription) {
    if (auto r = remove_file_if_present(models_dir() / kDigestRecordName); !r) return std::unexpected(io_of(r.error()));
  }
  return {};
}

}  // namespace zuvo::inference
