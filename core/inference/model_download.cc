/*
 * Fetches a model's files over TLS into a staging folder, checks them against expected digests and
 * swaps the folder into place. run_model_download drives a job: it opens each staged file, passes
 * its descriptor through one shared sink to download_model_file, and hands the finished folder to
 * install_staged_model. That step must see complete, closed files, since it hashes them before any
 * rename. Cancellation is a callback polled between reads, while DownloadCancelRegistry keeps one
 * flag per download id under its own mutex. Transfer errors and store errors stay separate types
 * until ModelDownloadCommandError joins them.
 */
#include "core/inference/model_download.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/http/codec.h"
#include "core/http/stream.h"
#include "core/inference/remote_engine.h"
#include "core/log.h"
#include "core/net/socket.h"
#include "core/net/tls.h"
#include "core/net/tor_gate.h"
#include "format/export_file.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"

#ifndef ZUVO_MODEL_DOWNLOAD_HOST
#define ZUVO_MODEL_DOWNLOAD_HOST ""
#endif
#ifndef ZUVO_TAG_MODEL_SHA256
#define ZUVO_TAG_MODEL_SHA256 ""
#endif
#ifndef ZUVO_TAG_TOKENIZER_SHA256
#define ZUVO_TAG_TOKENIZER_SHA256 ""
#endif

namespace zuvo::inference {

namespace fs = std::filesystem;

namespace {

using Kind = ModelDownloadError::Kind;
// Largest single read of a body. The cancel check runs before each such read, so this also bounds
// how many bytes arrive between two checks.
constexpr size_t kTransferBytes = 65536;
// Set as the read and the write timeout of the socket. It limits waiting on the peer, not the
// length of the transfer.
constexpr std::chrono::seconds kSocketLimit{180};

ModelDownloadError fail(Kind k) { return {k, 0}; }

// Clamps at the top instead of wrapping, so a sum that overflows still compares above a cap. With
// a wrapping add, the 64-bit maximum plus 5 would give 4 and pass the size check.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Test builds stop the process dead at a named install step
// (ZUVO_TEST_INSTALL_KILL_AT=<step>), as a crash there would.
void crash_point([[maybe_unused]] std::string_view step) {
#ifdef ZUVO_TEST_HOOKS
  if (const char* at = std::getenv("ZUVO_TEST_INSTALL_KILL_AT"); at && step == at) ::kill(::getpid(), SIGKILL);
#endif
}

// Answers a connected descriptor. The Tor route is settled before any connection is made: an
// enabled route that is not ready ends in an error and does not fall through to the direct connect
// below.
Result<int, ModelDownloadError> connect_model_host(std::string_view host, uint16_t port) {
  auto [address, target_port] = connect_target(host);
  // connect_target can answer another address with its own port. The caller's port applies only
  // when the host came back unchanged.
  if (address == host) target_port = port;
  net::TorRoute route = net::gate_route(*net::route_for_host(host));
  if (route.enabled && route.state == net::TorSidecarState::Ready) {
    auto s = net::socks5_connect(route.port, address, target_port);
    if (!s) return std::unexpected(fail(Kind::Network));
    return *s;
  }
  if (route.enabled) {
    log_event(LogLevel::Warn, kDownloadLogTarget,
              {{"message", "Tor routing is on and the proxy is not ready; refusing to fetch a model"},
               {"event", "model_download_tor_fail_closed"},
               {"reason", net::tor_sidecar_state_name(route.state)}});
    return std::unexpected(fail(Kind::Network));
  }
  // Each resolved address in turn, until one connects.
  auto fd = net::connect_tcp(address, target_port, net::kDirectConnectTimeout);
  if (!fd) return std::unexpected(fail(Kind::Network));
  return *fd;
}

// Reduces the sink's detailed IoError to Kind::Io, so the callers see a single error type and can
// tell a local write failure from a network one.
Result<void, ModelDownloadError> to_sink(ModelDownloadSink& sink, const uint8_t* data, size_t n) {
  if (!sink.write(data, n)) return std::unexpected(fail(Kind::Io));
  return {};
}

// Reads one line of chunk framing and strips its line ending. A blank line therefore comes back as
// an empty string, which read_body takes as the end of the trailers.
Result<std::string, ModelDownloadError> read_chunk_line(http::BufReader& reader) {
  std::string line;
  auto n = reader.read_until('\n', http::kChunkLineBudget, line);
  // A missing newline means the stream ended or the line outgrew the budget. The zero test must
  // come before line.back(), which is undefined on an empty string.
  if (!n || *n == 0 || line.back() != '\n') return std::unexpected(fail(Kind::Network));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!is_valid_utf8(line)) return std::unexpected(fail(Kind::Network));
  return line;
}

// Reads the hex size of a chunk, without any extension after the semicolon: "1a;x=1" gives 26.
// Blanks around the number and one leading plus sign are accepted; an empty number or any other
// character gives nullopt.
std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  line = line.substr(0, line.find(';'));
  line = trim_blank(line);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : line) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Tested before the shift, while the top four bits can still be seen. Sixteen f digits fit
    // exactly, because after fifteen of them v equals the limit; one digit more is refused instead
    // of losing its high bits.
    if (d < 0 || v > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// Moves exactly length bytes to the sink, however the reads are split. A stream that ends early is
// a Network error, so a short body is not taken for a full one.
Result<void, ModelDownloadError> copy_exact(http::BufReader& reader, uint64_t length, ModelDownloadSink& sink,
                                            std::vector<uint8_t>& buf, const CancelCheck& cancelled) {
  while (length > 0) {
    if (cancelled && cancelled()) return std::unexpected(fail(Kind::Cancelled));
    // The minimum is taken in 64 bits and only then narrowed, so a large length cannot be cut down
    // by the cast. It also stops the read from running into the framing that follows.
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    auto r = reader.read(buf.data(), want);
    if (!r || *r == 0) return std::unexpected(fail(Kind::Network));
    TRY_VOID(to_sink(sink, buf.data(), *r));
    length -= *r;
  }
  return {};
}

// The body by its framing: chunked first, then a length, else to the close.
Result<uint64_t, ModelDownloadError> read_body(http::BufReader& reader, const http::ResponseHead& head,
                                               ModelDownloadSink& sink, uint64_t cap, const CancelCheck& cancelled) {
  std::vector<uint8_t> buf(kTransferBytes);
  if (head.chunked) {
    // Sum of the chunk sizes announced so far. It becomes the answer, since copy_exact has
    // delivered every announced byte by the time the zero chunk is reached.
    uint64_t declared = 0;
    for (;;) {
      if (cancelled && cancelled()) return std::unexpected(fail(Kind::Cancelled));
      auto line = TRY(read_chunk_line(reader));
      auto size = parse_chunk_size(line);
      if (!size) return std::unexpected(fail(Kind::Network));
      // The zero chunk ends the data. Trailer lines may follow it; they are read and dropped up to
      // the blank line that closes the message.
      if (*size == 0) {
        for (;;) {
          auto trailer = TRY(read_chunk_line(reader));
          if (trailer.empty()) return declared;
        }
      }
      declared = add_saturating(declared, *size);
      // Checked before the chunk is copied. With a cap of 100 and chunks of 60 and 50, the sum of
      // 110 is refused while 60 bytes have been written, so the sink may hold a partial file on
      // error.
      if (declared > cap) return std::unexpected(fail(Kind::TooLarge));
      TRY_VOID(copy_exact(reader, *size, sink, buf, cancelled));
      // The line ending after the chunk data must be consumed here. Left in the stream, it would
      // be read as the next size line, come back empty and fail to parse.
      uint8_t crlf[2];
      if (!reader.read_exact(crlf, 2) || crlf[0] != '\r' || crlf[1] != '\n') return std::unexpected(fail(Kind::Network));
    }
  }
  if (head.content_length) {
    if (*head.content_length > cap) return std::unexpected(fail(Kind::TooLarge));
    TRY_VOID(copy_exact(reader, *head.content_length, sink, buf, cancelled));
    return *head.content_length;
  }
  // Without framing, the close of the stream is the end of the body, so a cut-off transfer looks
  // like success here. It is the digest check in install_staged_model that notices the missing
  // bytes.
  uint64_t total = 0;
  for (;;) {
    if (cancelled && cancelled()) return std::unexpected(fail(Kind::Cancelled));
    auto r = reader.read(buf.data(), buf.size());
    if (!r) return std::unexpected(fail(Kind::Network));
    if (*r == 0) return total;
    total = add_saturating(total, *r);
    // The read that crosses the cap is counted but not written, so this branch puts no more than
    // cap bytes into the sink.
    if (total > cap) return std::unexpected(fail(Kind::TooLarge));
    TRY_VOID(to_sink(sink, buf.data(), *r));
  }
}

std::string_view download_error_kind_name(Kind k) {
  switch (k) {
    case Kind::BadRequest: return "bad_request";
    case Kind::Network: return "network";
    case Kind::Tls: return "tls";
    case Kind::HttpStatus: return "http_status";
    case Kind::TooLarge: return "too_large";
    case Kind::Cancelled: return "cancelled";
    case Kind::Io: return "io";
  }
  return "io";
}

// Gives the row only when a host is set and both digests have 64 characters. Whether they are hex
// digits is tested later, by parse_expected_digest during the install.
std::vector<DownloadableModel> build_table() {
  std::string_view model = ZUVO_TAG_MODEL_SHA256, tokenizer = ZUVO_TAG_TOKENIZER_SHA256;
  if (std::string_view(ZUVO_MODEL_DOWNLOAD_HOST).empty() || model.size() != 64 || tokenizer.size() != 64) return {};
  // The first twelve digest digits name both the remote and the install folder, so a new model
  // gets a new folder. is_install_folder_name in the model store recognises this form, in lower
  // case, when a model is removed.
  const std::string label(model.substr(0, 12));
  // The order of the files matters: install_staged_model records the path of the first one as the
  // model, so model.gguf has to stay ahead of tokenizer.json.
  return {DownloadableModel{"tag",
                            "/models/tag/" + label,
                            "tag-" + label,
                            {{"model.gguf", std::string(model)}, {"tokenizer.json", std::string(tokenizer)}},
                            353370112,
                            ModelRole::Tag}};
}

// Turns 64 hex digits into 32 bytes, two digits to a byte: "a0" becomes 10 * 16 + 0 = 160. Wrong
// length or a non-hex character gives nullopt, which the install reports as InvalidRole.
std::optional<Digest> parse_expected_digest(std::string_view hex) {
  if (hex.size() != 64 || !is_hex(hex)) return std::nullopt;
  Digest d{};
  // Relies on the ASCII order of digits, then capitals, then small letters, and on is_hex having
  // passed: any other character would give a meaningless value.
  auto nib = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
  for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return d;
}

IoFailureKind classify_errno(int err) { return classify_io_error(io_error_from_errno(err, "install")); }

// Syncs the parent folder after the rename, so that the new name itself reaches the disk. A failed
// sync is ignored. On a failed rename errno is saved at once, before another call can change it.
bool rename_path(const fs::path& from, const fs::path& to, int* err = nullptr) {
  if (::rename(from.c_str(), to.c_str()) == 0) {
    (void)fsync_dir(to.parent_path());
    return true;
  }
  if (err) *err = errno;
  return false;
}

// One mutex for the whole process, created on first use; the language makes that first
// initialisation thread-safe.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Built on the first call and then kept unchanged for the life of the process. This is why
// find_downloadable_model can hand out plain pointers to its rows.
const std::vector<DownloadableModel>& downloadable_models() {
  static const std::vector<DownloadableModel> table = build_table();
  return table;
}

const DownloadableModel* find_downloadable_model(std::string_view id) {
  for (const auto& row : downloadable_models())
    if (row.id == id) return &row;
  return nullptr;
}

const std::string& model_download_host() {
  static const std::string host = ZUVO_MODEL_DOWNLOAD_HOST;
  return host;
}

std::string model_download_error_json(const ModelDownloadError& e) {
  std::string out = "{\"kind\":\"" + std::string(download_error_kind_name(e.kind)) + "\"";
  if (e.kind == Kind::HttpStatus) out += ",\"detail\":" + std::to_string(e.status);
  return out + "}";
}

// Nests the inner error as the detail. A 404 becomes
// {"kind":"download","detail":{"kind":"http_status","detail":404}}.
std::string model_download_command_error_json(const ModelDownloadCommandError& e) {
  switch (e.kind) {
    case ModelDownloadCommandError::Kind::UnknownArtifact: return R"({"kind":"unknown_artifact"})";
    case ModelDownloadCommandError::Kind::Download:
      return R"({"kind":"download","detail":)" + model_download_error_json(e.download) + "}";
    case ModelDownloadCommandError::Kind::Store: break;
  }
  return R"({"kind":"store","detail":)" + serialize_model_store_error(e.store) + "}";
}

// Repeats until all n bytes are written, since one call may take only part of them. On an error
// the earlier parts stay in the file and in the count.
Result<void, IoError> ModelDownloadSink::write(const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(io_error_from_errno(errno, "write"));
    // A zero result makes no progress, so carrying on could loop without end.
    if (w == 0) return std::unexpected(io_error(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data += w;
    n -= static_cast<size_t>(w);
    written = add_saturating(written, static_cast<uint64_t>(w));
    // Progress is held at the expected total: with 100 expected and 120 written, it reports 100.
    // The count itself keeps the true value.
    if (progress) progress(std::min(written, expected_total));
  }
  return {};
}

// Sends one GET and streams the body into the sink. The caller keeps ownership of sink.fd, and
// after an error the file may hold part of the body.
Result<uint64_t, ModelDownloadError> download_model_file(std::string_view host, uint16_t port, std::string_view path,
                                                        ModelDownloadSink& sink, uint64_t max_size,
                                                        const CancelCheck& cancelled) {
  // A caller can lower the limit but cannot raise it above kModelFileCap.
  const uint64_t cap = std::min(max_size, kModelFileCap);
  if (!net::valid_tls_server_name(host)) return std::unexpected(fail(Kind::BadRequest));
  int fd = TRY(connect_model_host(host, port));
  (void)net::set_read_timeout(fd, kSocketLimit);
  (void)net::set_write_timeout(fd, kSocketLimit);
  auto session = net::tls_client_over(host, std::make_unique<net::SocketStream>(fd));
  if (!session) return std::unexpected(fail(session.error() == net::TlsConnectError::Tls ? Kind::Tls : Kind::Network));
  http::HeaderList headers{{"Accept", "application/octet-stream"}};
  auto head_bytes = http::encode_request(http::HttpMethod::Get, path, host, headers, {}, std::nullopt);
  auto written = http::write_all(**session, head_bytes.data(), head_bytes.size());
  if (written) written = (*session)->flush();
  if (!written) {
    // The handshake runs in the first write: a certificate it refused is a
    // protocol error there.
    return std::unexpected(fail(written.error() == std::errc::protocol_error ? Kind::Tls : Kind::Network));
  }
  http::BufReader reader(**session);
  auto head = http::read_response_head(reader);
  if (!head) return std::unexpected(fail(Kind::Network));
  // Anything but 200 is an error that carries the status. A redirect such as 302 is reported like
  // a 404 and not followed.
  if (head->status != 200) return std::unexpected(ModelDownloadError{Kind::HttpStatus, head->status});
  return read_body(reader, *head, sink, cap, cancelled);
}

DownloadRegistration::DownloadRegistration(std::shared_ptr<DownloadCancelRegistry> registry, std::string id,
                                           std::shared_ptr<std::atomic<bool>> flag)
    : registry_(std::move(registry)), id_(std::move(id)), flag_(std::move(flag)) {}

// The shared pointer held here keeps the registry alive until its entry is gone, even if the other
// owners have let go of it.
DownloadRegistration::~DownloadRegistration() { registry_->remove(id_); }

// shared_from_this requires the registry itself to be owned by a shared_ptr; on a plain object it
// throws std::bad_weak_ptr.
std::unique_ptr<DownloadRegistration> DownloadCancelRegistry::register_download(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    flags_[id] = flag;
  }
  return std::make_unique<DownloadRegistration>(shared_from_this(), id, flag);
}

// Sets the flag and returns without waiting for the transfer to stop. False means that the id is
// not registered, either because it never was or because its registration has been dropped.
bool DownloadCancelRegistry::cancel_download(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return false;
  it->second->store(true);
  return true;
}

void DownloadCancelRegistry::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  flags_.erase(id);
}

// Counts ids, not registrations: two registrations under one id count once.
size_t DownloadCancelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return flags_.size();
}

// Verifies the staged files, then replaces the install folder by renames: old folder aside, new
// folder in, old folder deleted. On success the staging path no longer exists and the model file's
// new path is recorded for the role.
Result<fs::path, ModelStoreError> install_staged_model(const ModelStore& store, ModelRole role, const fs::path& staging,
                                                       std::string_view install_folder,
                                                       const std::vector<DownloadFile>& files) {
  const auto invalid = ModelStoreError::of(ModelStoreError::Kind::InvalidRole);
  // The names are joined to paths that are later renamed and deleted, so a separator or ".." must
  // be refused before anything is touched.
  if (files.empty() || !is_plain_file_name(install_folder)) return std::unexpected(invalid);
  for (const auto& f : files)
    if (!is_plain_file_name(f.name)) return std::unexpected(invalid);
  for (const auto& f : files) {
    auto expected = parse_expected_digest(f.sha256);
    if (!expected) {
      remove_dir_tree_quiet(staging);
      return std::unexpected(invalid);
    }
    auto got = store.digest(staging / f.name);
    if (!got) return std::unexpected(ModelStoreError::io_error(got.error()));
    // A mismatch deletes the staged files, so the wrong bytes are not left behind, and the
    // installed folder has not been touched yet.
    if (*got != *expected) {
      remove_dir_tree_quiet(staging);
      return std::unexpected(ModelStoreError::of(ModelStoreError::Kind::DigestMismatch));
    }
  }
  auto dir = store.ensure_models_dir();
  if (!dir) return std::unexpected(ModelStoreError::io_error(dir.error()));
  // One install at a time: each would take the same backup name.
  std::lock_guard lock(install_mutex());
  const fs::path target = *dir / std::string(install_folder);
  const std::string backup_prefix = std::string(install_folder) + ".old-";
  std::error_code ec;
  // A backup without its target means that an earlier install stopped between its two renames.
  // Putting it back first restores a working model, and it has to happen before the cleanup below,
  // which deletes such backups.
  if (!fs::exists(target, ec)) {
    if (auto left = find_entry_with_prefix(*dir, backup_prefix)) (void)rename_path(*left, target);
  }
  crash_point("restored");
  {
    // Names are collected first and deleted afterwards, so the folder is not changed while it is
    // being iterated. The prefix leaves out the process id, so backups of earlier processes are
    // found too.
    std::vector<fs::path> leftovers;
    fs::directory_iterator it(*dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
      if (path_text_lossy(it->path().filename()).starts_with(backup_prefix)) leftovers.push_back(it->path());
    for (const auto& p : leftovers) remove_dir_tree_quiet(p);
  }
  std::optional<fs::path> backup;
  // The old folder has to move away first, because rename cannot replace a folder that still has
  // files in it.
  if (fs::exists(target, ec)) {
    fs::path b = *dir / (backup_prefix + std::to_string(::getpid()));
    remove_dir_tree_quiet(b);
    int err = 0;
    if (!rename_path(target, b, &err)) return std::unexpected(ModelStoreError::io_error(classify_errno(err)));
    backup = b;
  }
  crash_point("moved_aside");
  int err = 0;
  if (!rename_path(staging, target, &err)) {
    // The new folder did not get in, so the old one returns to its name. The first rename's error
    // was already saved in err and is the one reported.
    if (backup) (void)rename_path(*backup, target);
    return std::unexpected(ModelStoreError::io_error(classify_errno(err)));
  }
  crash_point("moved_in");
  if (backup) remove_dir_tree_quiet(*backup);
  crash_point("backup_removed");
  return store.record_model_path(role, target / files.front().name);
}

Result<fs::path, ModelDownloadCommandError> run_model_download(const ModelStore& store, const DownloadableModel& row,
                                                               const std::string& download_id,
                                                               const CancelCheck& cancelled,
                                                               const std::function<void(uint64_t)>& progress) {
  const auto start = std::chrono::steady_clock::now();
  const std::string expected = std::to_string(row.expected_bytes);
  log_event(LogLevel::Info, kDownloadLogTarget,
            {{"event", "model_download_started"}, {"artifact", row.id}, {"expected_bytes", expected}});
  // Each return below goes through this helper, so the started event is followed by one installed
  // or failed event with the elapsed time.
  auto finish = [&](Result<fs::path, ModelDownloadCommandError> out) {
    const std::string elapsed = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (out) {
      log_event(LogLevel::Info, kDownloadLogTarget,
                {{"event", "model_download_installed"}, {"artifact", row.id}, {"expected_bytes", expected},
                 {"elapsed_ms", elapsed}});
    } else {
      std::string_view kind = out.error().kind == ModelDownloadCommandError::Kind::Download        ? "download"
                              : out.error().kind == ModelDownloadCommandError::Kind::UnknownArtifact ? "unknown_artifact"
                                                                                                      : model_store_error_log_text(out.error().store);
      log_event(LogLevel::Warn, kDownloadLogTarget,
                {{"event", "model_download_failed"}, {"stage", "download"}, {"artifact", row.id}, {"kind", kind},
                 {"elapsed_ms", elapsed}});
    }
    return out;
  };
  const fs::path staging = store.models_dir() / ".staging" / download_id;
  // Clears what an earlier run with the same download id may have left, so stale files cannot mix
  // with the new ones.
  remove_dir_tree_quiet(staging);
  {
    ModelStore staging_store = store;
    if (auto made = staging_store.ensure_models_dir(); !made)
      return finish(std::unexpected(ModelDownloadCommandError::of_store(ModelStoreError::io_error(made.error()))));
    for (const fs::path& p : {staging.parent_path(), staging}) {
      // The parent is made before the child. EEXIST is accepted because other downloads share the
      // ".staging" folder.
      if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return finish(std::unexpected(
            ModelDownloadCommandError::of_store(ModelStoreError::io_error(classify_errno(errno)))));
    }
  }
  // One sink serves all files of the row. Only its descriptor changes in the loop, so the written
  // count, and with it the progress, runs on from file to file.
  ModelDownloadSink sink;
  sink.expected_total = row.expected_bytes;
  sink.progress = progress;
  for (const auto& file : row.files) {
    int fd = ::open((staging / file.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Saved before the cleanup, whose own system calls may overwrite errno.
      int err = errno;
      remove_dir_tree_quiet(staging);
      return finish(std::unexpected(ModelDownloadCommandError::of_store(ModelStoreError::io_error(classify_errno(err)))));
    }
    sink.fd = fd;
    // The descriptor is closed before the result is looked at, so success and failure both release
    // it, and the install later reads files that are no longer open for writing.
    auto got = download_model_file(model_download_host(), 443, row.remote_folder + "/" + file.name, sink, kModelFileCap,
                                   cancelled);
    ::close(fd);
    if (!got) {
      remove_dir_tree_quiet(staging);
      return finish(std::unexpected(ModelDownloadCommandError::of_download(got.error())));
    }
  }
  auto installed = install_staged_model(store, row.role, staging, row.install_folder, row.files);
  if (!installed) {
    // Covers the install's exits that leave the staging folder in place, such as a digest that
    // could not be read or a failed rename.
    remove_dir_tree_quiet(staging);
    return finish(std::unexpected(ModelDownloadCommandError::of_store(installed.error())));
  }
  return finish(std::move(*installed));
}

}  // namespace zuvo::inference
