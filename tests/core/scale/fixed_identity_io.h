// A storage double for the scans that keep what they read: the local file
// system, with an identity the test makes up (one that never moves, as a
// write within one timestamp tick leaves it), counting the reads.
#pragma once

#include <atomic>

#include "core/vault_io.h"

namespace zuvo::test {

class FixedIdentityIo final : public VaultIo {
 public:
  FileIdentity identity;
  std::atomic<int> header_reads{0};
  std::atomic<int> reads{0};

  asio::awaitable<IoResult<std::optional<FileIdentity>>> identify(Path) override {
    co_return std::optional<FileIdentity>{identity};
  }
  asio::awaitable<IoResult<Bytes>> read_prefix(Path p, size_t n) override {
    ++header_reads;
    co_return co_await local_vault_io().read_prefix(p, n);
  }
  asio::awaitable<IoResult<Bytes>> read(Path p) override {
    ++reads;
    co_return co_await local_vault_io().read(p);
  }
  asio::awaitable<IoResult<void>> write(Path p, Bytes b, WriteOptions o) override {
    co_return co_await local_vault_io().write(p, std::move(b), o);
  }
  asio::awaitable<IoResult<void>> remove_file(Path p) override { co_return co_await local_vault_io().remove_file(p); }
  asio::awaitable<IoResult<void>> remove_dir_all(Path p) override {
    co_return co_await local_vault_io().remove_dir_all(p);
  }
  asio::awaitable<IoResult<void>> create_dir_all(Path p) override {
    co_return co_await local_vault_io().create_dir_all(p);
  }
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path p) override {
    co_return co_await local_vault_io().list_dir(p);
  }
  asio::awaitable<IoResult<bool>> exists(Path p) override { co_return co_await local_vault_io().exists(p); }
  asio::awaitable<IoResult<bool>> is_dir(Path p) override { co_return co_await local_vault_io().is_dir(p); }
  asio::awaitable<IoResult<void>> rename(Path a, Path b) override { co_return co_await local_vault_io().rename(a, b); }
};

}  // namespace zuvo::test
