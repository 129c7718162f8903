// The fault-injecting storage double the core tests share: the local file
// system, except that reads, writes or listings of the paths a test picks
// fail with the kind it picks, and extra candidate copies can stand in
// front of a real file, and an identity a test makes up can answer for every
// file (one that never moves, as a write within one timestamp tick leaves
// it). Counts every read, header read and write it is asked for.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/vault_io.h"

namespace zuvo::test_support {

class FaultyIo final : public VaultIo {
 public:
  // Answers the failure for a path, or none to let the call through.
  using Fault = std::function<std::optional<IoFailureKind>(const Path&)>;
  Fault fail_read;
  Fault fail_write;
  Fault fail_list;
  Fault fail_exists;
  Fault fail_remove;
  std::function<std::optional<std::vector<Bytes>>(const Path&)> copies;
  // None: no file has an identity, so the scans that keep what they read
  // read everything again.
  std::optional<FileIdentity> fixed_identity;
  // Files show their own identities instead.
  bool real_identities = false;
  std::atomic<int> reads{0};
  std::atomic<int> header_reads{0};
  std::atomic<int> writes{0};

  asio::awaitable<IoResult<std::optional<FileIdentity>>> identify(Path p) override {
    if (real_identities) co_return co_await local_vault_io().identify(std::move(p));
    co_return fixed_identity;
  }

  asio::awaitable<IoResult<Bytes>> read(Path p) override {
    ++reads;
    if (auto k = fault(fail_read, p)) co_return std::unexpected(*k);
    co_return co_await local_vault_io().read(p);
  }
  asio::awaitable<IoResult<std::vector<Bytes>>> candidates(Path p) override {
    if (copies)
      if (auto c = copies(p)) co_return std::move(*c);
    co_return co_await VaultIo::candidates(std::move(p));
  }
  asio::awaitable<IoResult<Bytes>> read_prefix(Path p, size_t n) override {
    ++header_reads;
    co_return co_await local_vault_io().read_prefix(p, n);
  }
  asio::awaitable<IoResult<Bytes>> read_prefix_followed(Path p, size_t n, ReadFollower follow) override {
    co_return co_await local_vault_io().read_prefix_followed(p, n, std::move(follow));
  }
  asio::awaitable<IoResult<void>> write(Path p, Bytes b, WriteOptions o) override {
    ++writes;
    if (auto k = fault(fail_write, p)) co_return std::unexpected(*k);
    co_return co_await local_vault_io().write(p, std::move(b), o);
  }
  asio::awaitable<IoResult<void>> write_streamed(Path p, ContentFill fill, WriteOptions o) override {
    ++writes;
    if (auto k = fault(fail_write, p)) co_return std::unexpected(*k);
    co_return co_await local_vault_io().write_streamed(p, std::move(fill), o);
  }
  asio::awaitable<IoResult<void>> remove_file(Path p) override {
    if (auto k = fault(fail_remove, p)) co_return std::unexpected(*k);
    co_return co_await local_vault_io().remove_file(p);
  }
  asio::awaitable<IoResult<void>> remove_dir_all(Path p) override {
    co_return co_await local_vault_io().remove_dir_all(p);
  }
  asio::awaitable<IoResult<void>> create_dir_all(Path p) override {
    co_return co_await local_vault_io().create_dir_all(p);
  }
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path p) override {
    if (auto k = fault(fail_list, p)) co_return std::unexpected(*k);
    co_return co_await local_vault_io().list_dir(p);
  }
  asio::awaitable<IoResult<bool>> exists(Path p) override {
    if (auto k = fault(fail_exists, p)) co_return std::unexpected(*k);
    co_return co_await local_vault_io().exists(p);
  }
  asio::awaitable<IoResult<bool>> is_dir(Path p) override { co_return co_await local_vault_io().is_dir(p); }
  asio::awaitable<IoResult<void>> rename(Path a, Path b) override { co_return co_await local_vault_io().rename(a, b); }
  asio::awaitable<IoResult<void>> sync_dir(Path p) override { co_return co_await local_vault_io().sync_dir(p); }

 private:
  static std::optional<IoFailureKind> fault(const Fault& f, const Path& p) {
    return f ? f(p) : std::nullopt;
  }
};

// A fault for every path whose file name is one of `names`.
inline FaultyIo::Fault fail_file_names(std::set<std::string> names, IoFailureKind kind) {
  return [names = std::move(names), kind](const Path& p) -> std::optional<IoFailureKind> {
    if (names.contains(p.filename().string())) return kind;
    return std::nullopt;
  };
}

}  // namespace zuvo::test_support
