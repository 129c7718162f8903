// Fetches, compares, downloads and verifies release updates.
#include "desktop/services/updater.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/services/curl_library.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

// Finds, fetches and verifies a release update, then hands it to the configured installer. build
// rejects a bad endpoint, platform, key or version before an Updater exists. check fetches the
// manifest, and read_release_manifest turns it into an offer when the version is newer; download
// takes an offer, streams the package into a new temporary folder and returns it once its
// signature has passed. A DownloadedPackage owns that folder and deletes it on destruction. The
// transfer callbacks note in a sink why they stopped, since libcurl itself reports just a failed
// write.
std::string_view updater_error_name(UpdaterErrorKind kind) {
  switch (kind) {
    case UpdaterErrorKind::EmptyEndpoints: return "EmptyEndpoints";
    case UpdaterErrorKind::UnsupportedArch: return "UnsupportedArch";
    case UpdaterErrorKind::UnsupportedOs: return "UnsupportedOs";
    case UpdaterErrorKind::Io: return "Io";
    case UpdaterErrorKind::InvalidVersion: return "InvalidVersion";
    case UpdaterErrorKind::ManifestJson: return "ManifestJson";
    case UpdaterErrorKind::ReleaseNotFound: return "ReleaseNotFound";
    case UpdaterErrorKind::UrlParse: return "UrlParse";
    case UpdaterErrorKind::Http: return "Http";
    case UpdaterErrorKind::Network: return "Network";
    case UpdaterErrorKind::BodyTooLarge: return "BodyTooLarge";
    case UpdaterErrorKind::TargetNotFound: return "TargetNotFound";
    case UpdaterErrorKind::SignatureMismatch: return "SignatureMismatch";
    case UpdaterErrorKind::SignatureBase64: return "SignatureBase64";
    case UpdaterErrorKind::SignatureNotUtf8: return "SignatureNotUtf8";
    case UpdaterErrorKind::TempDir: return "TempDir";
    case UpdaterErrorKind::InsecureTransport: return "InsecureTransport";
    case UpdaterErrorKind::SignedVersionMismatch: return "SignedVersionMismatch";
    case UpdaterErrorKind::InstallUnsupported: return "InstallUnsupported";
  }
  return "Other";
}

DownloadedPackage::DownloadedPackage(fs::path folder, fs::path file, std::uint64_t size)
    : folder_(std::move(folder)), file_(std::move(file)), size_(size) {}

// Each field of the source is emptied explicitly, because a moved-from path has no guaranteed
// value and the destructor of other must find an empty folder_ to leave the files alone.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})),
      size_(std::exchange(other.size_, 0)) {}

// The old folder moves into gone, whose destructor deletes it at the end of the block. Without the
// self test, assigning a package to itself would delete its own files.
DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
  if (this != &other) {
    DownloadedPackage gone(std::move(*this));
    folder_ = std::exchange(other.folder_, {});
    file_ = std::exchange(other.file_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

// The result is the key looked up under "platforms" in the manifest. Another machine name, or a
// failing uname, gives nullopt, which build reports as UnsupportedArch.
std::optional<std::string> updater_target() {
  struct utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  std::string machine = u.machine;
  if (machine == "x86_64") return "linux-x86_64";
  if (machine == "aarch64") return "linux-aarch64";
  return std::nullopt;
}

namespace {

// Orders one dot-separated part of a pre-release. Numbers are compared as digit strings, so a long
// one cannot overflow an integer: 9 against 10 is decided by length and gives -1. A number ranks
// below a word, so 1 against beta also gives -1.
int compare_identifier(std::string_view a, std::string_view b) {
  auto numeric = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

int compare_semver(const SemVer& a, const SemVer& b) {
  const std::pair<std::uint64_t, std::uint64_t> numbers[] = {
      {a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}};
  for (auto [x, y] : numbers)
    if (x != y) return x < y ? -1 : 1;
  // With equal numbers, the version without a pre-release is the higher one: 1.4.0 against
  // 1.4.0-rc.1 gives 1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  std::string_view pa = a.pre_release, pb = b.pre_release;
  // For rc.2 against rc.10 the first round finds rc equal and strips it with its dot; the second
  // compares 2 with 10 and returns -1.
  for (;;) {
    auto da = pa.find('.'), db = pb.find('.');
    int c = compare_identifier(pa.substr(0, da), pb.substr(0, db));
    if (c != 0) return c;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // At least one side has run out of parts and all parts so far were equal. The shorter one is
    // lower, so rc against rc.1 gives -1.
    if (ea || eb) return ea == eb ? 0 : ea ? -1 : 1;
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

namespace {

UpdaterError fail(UpdaterErrorKind kind, std::string detail = {}, std::error_code io = {}) {
  return UpdaterError{kind, std::move(detail), io};
}

// HTTPS only, certificate and host verified by the system's trust store (or
// the configured extra file), bounded in time.
struct Easy {
  const CurlLibrary* lib = nullptr;
  CURL* handle = nullptr;
  std::string unavailable;  // why there is no handle
  char error[CURL_ERROR_SIZE] = {};
  // On failure the constructor returns with handle null and the reason in unavailable, so callers
  // test handle before they use set or easy_perform.
  explicit Easy(const UpdaterConfig& config) {
    const auto& loaded = curl_library();
    if (!loaded) {
      unavailable = loaded.error();
      return;
    }
    lib = &*loaded;
    handle = lib->easy_init();
    if (!handle) {
      unavailable = "no HTTP client";
      return;
    }
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (config.ca_file) set(CURLOPT_CAINFO, config.ca_file->c_str());
    set(CURLOPT_CONNECTTIMEOUT, 30L);
    set(CURLOPT_TIMEOUT, config.timeout_seconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, 60L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_ERRORBUFFER, error);
    static const std::string agent = "zuvo/" + std::string(kVersionText);
    set(CURLOPT_USERAGENT, agent.c_str());
  }
  ~Easy() {
    if (handle) lib->easy_cleanup(handle);
  }
  // The option's value goes through C varargs, read back as its declared
  // type: an int would be read as a long.
  template <class T>
  void set(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                  "a curl option takes a long, a curl_off_t or a pointer");
    lib->easy_setopt(handle, option, value);
  }
  // libcurl keeps a pointer to error for the life of the handle, and the destructor frees the
  // handle, so a copy would break both.
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  std::string describe(CURLcode code) const {
    std::string text = lib->easy_strerror(code);
    if (error[0]) text += std::string(": ") + error;
    return text;
  }
};

// Parses an address and insists on HTTPS.
Result<void, UpdaterError> check_address(const std::string& address) {
  const auto& lib = curl_library();
  if (!lib) return std::unexpected(fail(UpdaterErrorKind::Http, lib.error()));
  CURLU* url = lib->url();
  if (!url) return std::unexpected(fail(UpdaterErrorKind::UrlParse, "out of memory"));
  // Flag 0 adds no default scheme, so an address without one fails as UrlParse, while an http
  // address parses and is turned away below as InsecureTransport.
  CURLUcode rc = lib->url_set(url, CURLUPART_URL, address.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = lib->url_get(url, CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme ? scheme : "";
  lib->free(scheme);
  lib->url_cleanup(url);
  if (rc != CURLUE_OK) return std::unexpected(fail(UpdaterErrorKind::UrlParse, address));
  if (s != "https") return std::unexpected(fail(UpdaterErrorKind::InsecureTransport, s));
  return {};
}

Result<SemVer, UpdaterError> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  auto v = parse_semver(text);
  if (!v) return std::unexpected(fail(UpdaterErrorKind::InvalidVersion, std::string(text)));
  return *v;
}

struct ManifestSink {
  std::string body;
  bool overflow = false;
};

// libcurl takes a return value other than len as a failed write and ends the transfer. The size
// test comes before the append, so body never grows past kMaxManifestBytes; overflow tells check
// that this limit was the cause.
std::size_t collect_manifest(char* data, std::size_t size, std::size_t n, void* p) {
  auto* sink = static_cast<ManifestSink*>(p);
  std::size_t len = size * n;
  if (sink->body.size() + len > kMaxManifestBytes) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

struct PackageSink {
  const CurlLibrary* lib = nullptr;
  CURL* handle = nullptr;
  int fd = -1;
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  bool announced_read = false;
  bool overflow = false;
  std::error_code io;
  const ChunkCallback* on_chunk = nullptr;
};

std::size_t write_package(char* data, std::size_t size, std::size_t n, void* p) {
  auto* sink = static_cast<PackageSink*>(p);
  std::size_t len = size * n;
  // The length is asked for on the first chunk, when the response headers have been read. libcurl
  // gives -1 when the length is unknown, and announced then stays empty.
  if (!sink->announced_read) {
    sink->announced_read = true;
    curl_off_t length = -1;
    if (sink->lib->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      sink->announced = static_cast<std::uint64_t>(length);
  }
  std::uint64_t limit = sink->cap;
  if (sink->announced && *sink->announced < limit) limit = *sink->announced;
  // The limit is the smaller of cap and announced length. With cap 100 and 80 announced, a 20-byte
  // chunk after 64 bytes makes 84 and is refused; with 120 announced, the first chunk already is.
  // Nothing of a refused chunk is written.
  if ((sink->announced && *sink->announced > sink->cap) || sink->received + len > limit) {
    sink->overflow = true;
    return 0;
  }
  // write may take part of the chunk or be interrupted, so it is repeated until all is stored. A
  // result of 0 is treated as a full disk, as looping on it might never end.
  for (std::size_t done = 0; done < len;) {
    ssize_t w = ::write(sink->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->io = w < 0 ? std::error_code(errno, std::generic_category())
                       : std::make_error_code(std::errc::no_space_on_device);
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  // Counted after the whole chunk is written. The callback gets this chunk's size, not the running
  // total.
  sink->received += len;
  if (*sink->on_chunk) (*sink->on_chunk)(len, sink->announced);
  return len;
}

}  // namespace

// What the later calls rely on is settled here: an https endpoint, a known target, a parsed key
// and a parsed current version. config.pubkey is Base64 around the minisign key text, so it is
// decoded first and parsed second.
Result<Updater, UpdaterError> Updater::build(UpdaterConfig config) {
  if (config.endpoint.empty()) return std::unexpected(fail(UpdaterErrorKind::EmptyEndpoints));
  TRY_VOID(check_address(config.endpoint));
  auto target = updater_target();
  if (!target) return std::unexpected(fail(UpdaterErrorKind::UnsupportedArch));
  auto key_text = minisign_base64_decode(config.pubkey);
  if (!key_text) return std::unexpected(fail(UpdaterErrorKind::SignatureBase64, "public key"));
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return std::unexpected(fail(UpdaterErrorKind::SignatureMismatch, "public key"));
  SemVer current = TRY(parse_version(config.current_version));
  return Updater(std::move(config), *key, std::move(*target), std::move(current));
}

Result<std::optional<OfferedUpdate>, UpdaterError> read_release_manifest(std::string_view body,
                                                                       std::string_view target,
                                                                       const SemVer& current) {
  auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return std::unexpected(fail(UpdaterErrorKind::ManifestJson, "not a JSON object"));
  auto version_it = manifest.find("version");
  if (version_it == manifest.end() || !version_it->is_string())
    return std::unexpected(fail(UpdaterErrorKind::ManifestJson, "no version"));
  std::string version_text = version_it->get<std::string>();
  SemVer offered = TRY(parse_version(version_text));
  // An equal or older version is a success with no offer, decided before notes and platforms are
  // read, so such a manifest is not faulted for lacking them. With 1.4.0 running, 1.4.0-rc.1
  // compares as -1 and is not offered.
  if (compare_semver(offered, current) <= 0) return std::optional<OfferedUpdate>{};

  OfferedUpdate update;
  // The leading v goes because download compares this text exactly with the signed version: v1.5.0
  // must become 1.5.0 to match a signed 1.5.0.
  update.version = version_text.starts_with('v') ? version_text.substr(1) : version_text;
  if (auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected(fail(UpdaterErrorKind::ManifestJson, "notes"));
    update.notes = notes->get<std::string>();
  }
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return std::unexpected(fail(UpdaterErrorKind::ManifestJson, "no platforms"));
  auto entry = platforms->find(target);
  if (entry == platforms->end()) return std::unexpected(fail(UpdaterErrorKind::TargetNotFound, std::string(target)));
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string())
    return std::unexpected(fail(UpdaterErrorKind::ManifestJson, "platform entry"));
  update.url = (*entry)["url"].get<std::string>();
  update.signature = (*entry)["signature"].get<std::string>();
  return std::optional<OfferedUpdate>(std::move(update));
}

Result<std::optional<OfferedUpdate>, UpdaterError> Updater::check() const {
  Easy easy(config_);
  if (!easy.handle) return std::unexpected(fail(UpdaterErrorKind::Http, easy.unavailable));
  ManifestSink sink;
  easy.set(CURLOPT_URL, config_.endpoint.c_str());
  easy.set(CURLOPT_WRITEFUNCTION, collect_manifest);
  easy.set(CURLOPT_WRITEDATA, &sink);
  easy.set(CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = easy.lib->easy_perform(easy.handle);
  // Tested before rc: the sink's refusal also makes rc a write error, which would come out as
  // Http.
  if (sink.overflow) return std::unexpected(fail(UpdaterErrorKind::BodyTooLarge, "manifest"));
  // CURLOPT_FAILONERROR turns a status of 400 or above into this code, so an error page is not
  // parsed as a manifest.
  if (rc == CURLE_HTTP_RETURNED_ERROR) return std::unexpected(fail(UpdaterErrorKind::ReleaseNotFound, easy.describe(rc)));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return std::unexpected(fail(UpdaterErrorKind::InsecureTransport, easy.describe(rc)));
  if (rc != CURLE_OK) return std::unexpected(fail(UpdaterErrorKind::Http, easy.describe(rc)));

  return read_release_manifest(sink.body, target_, current_);
}

Result<DownloadedPackage, UpdaterError> Updater::download(const OfferedUpdate& update,
                                                          const ChunkCallback& on_chunk,
                                                          const FinishedCallback& finished) const {
  TRY_VOID(check_address(update.url));
  // The signature is checked for shape before a byte is fetched.
  auto sig_text = minisign_base64_decode(update.signature);
  if (!sig_text) return std::unexpected(fail(UpdaterErrorKind::SignatureBase64, "signature"));
  auto signature = parse_minisign_signature(*sig_text);
  if (!signature) {
    if (signature.error() == MinisignError::NotUtf8)
      return std::unexpected(fail(UpdaterErrorKind::SignatureNotUtf8));
    if (signature.error() == MinisignError::InvalidBase64)
      return std::unexpected(fail(UpdaterErrorKind::SignatureBase64, "signature lines"));
    return std::unexpected(fail(UpdaterErrorKind::SignatureMismatch, "malformed signature"));
  }

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(fail(UpdaterErrorKind::TempDir, ec.message()));
  std::string pattern = (tmp / "zuvo-update-XXXXXX").string();
  // mkdtemp creates the folder for this user alone and writes the final name into pattern, so the
  // file path can be built only afterwards.
  if (!::mkdtemp(pattern.data())) return std::unexpected(fail(UpdaterErrorKind::TempDir, std::strerror(errno)));
  fs::path file = fs::path(pattern) / "package";
  DownloadedPackage package(pattern, file, 0);  // removes the folder on every failure
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fail(UpdaterErrorKind::Io, "create", {errno, std::generic_category()}));

  Easy easy(config_);
  if (!easy.handle) {
    ::close(fd);
    return std::unexpected(fail(UpdaterErrorKind::Http, easy.unavailable));
  }
  PackageSink sink;
  sink.lib = easy.lib;
  sink.handle = easy.handle;
  sink.fd = fd;
  sink.cap = config_.max_package_bytes;
  sink.on_chunk = &on_chunk;
  easy.set(CURLOPT_URL, update.url.c_str());
  easy.set(CURLOPT_WRITEFUNCTION, write_package);
  easy.set(CURLOPT_WRITEDATA, &sink);
  // Lets libcurl refuse early when the announced size is too big; the cap in write_package covers
  // answers without a length.
  easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config_.max_package_bytes));
  CURLcode rc = easy.lib->easy_perform(easy.handle);
  int synced = ::fsync(fd);
  // Saved now, because close may overwrite errno before the sync result is examined.
  int sync_errno = errno;
  ::close(fd);
  // Specific causes come before the general rc: a stop by the sink shows in rc as a plain write
  // error, and testing rc first would report Network for a too large body or a full disk.
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(fail(UpdaterErrorKind::BodyTooLarge,
                                "more than " + std::to_string(sink.announced.value_or(sink.cap)) + " bytes"));
  if (sink.io) return std::unexpected(fail(UpdaterErrorKind::Io, "write", sink.io));
  if (rc != CURLE_OK) return std::unexpected(fail(UpdaterErrorKind::Network, easy.describe(rc)));
  if (sink.announced && sink.received != *sink.announced)
    return std::unexpected(fail(UpdaterErrorKind::Network, "body shorter than announced"));
  if (synced != 0) return std::unexpected(fail(UpdaterErrorKind::Io, "sync", {sync_errno, std::generic_category()}));
  package.size_ = sink.received;

  // Runs once the transfer is complete and synced but before verification, so it does not mean
  // that the package was accepted.
  if (finished) finished();
  if (auto verified = minisign_verify_file(key_, *signature, file); !verified) {
    if (verified.error() == MinisignError::Io)
      return std::unexpected(fail(UpdaterErrorKind::Io, "read", std::make_error_code(std::errc::io_error)));
    return std::unexpected(fail(UpdaterErrorKind::SignatureMismatch, std::string(minisign_error_name(verified.error()))));
  }
  // The trusted comment is authenticated now; it must name the announced version.
  if (config_.require_signed_version) {
    // The signature covers the file but not the number the manifest gives it. A package signed for
    // 1.4.0 but announced as 1.5.0 passes the check above and is stopped here; so is one without a
    // version field.
    auto signed_version = trusted_comment_field(signature->trusted_comment, "version");
    if (!signed_version || *signed_version != update.version)
      return std::unexpected(fail(UpdaterErrorKind::SignedVersionMismatch,
                                  "signed " + signed_version.value_or("(none)") + ", announced " + update.version));
  }
  return package;
}

// The package is taken by value, so its folder is deleted once this call ends. An installer that
// only reads the path must be finished with the file when it returns.
Result<void, UpdaterError> Updater::install(DownloadedPackage package) const {
  if (!config_.installer)
    return std::unexpected(fail(UpdaterErrorKind::InstallUnsupported, "no installer on this platform"));
  return config_.installer(package);
}

}  // namespace zuvo::desktop
