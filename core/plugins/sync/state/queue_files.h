// The vault's queue files (pending note and attachment deletions, and the
// queues added later): every read-modify-write of any of them holds the
// vault's one queue lock, and a queue file that exists but does not read
// is refused, never rewritten from an empty queue.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/co_try.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "core/vault_queue_lock.h"
#include "protocol/result.h"

namespace zuvo::sync {

using zuvo::vault_queue_lock;

struct QueueUndecodable {};
using QueueError = std::variant<IoFailureKind, QueueUndecodable>;
std::string queue_error_name(const QueueError& e);

// An absent file is the empty queue (`T{}`); a file that does not decode is
// QueueUndecodable.
template <typename T>
asio::awaitable<Result<T, QueueError>> read_queue_file(VaultIo& io, Path file,
                                                       const std::function<std::optional<T>(ByteView)>& decode) {
  auto bytes = co_await io.read(file);
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) co_return T{};
    co_return std::unexpected(QueueError(bytes.error()));
  }
  auto decoded = decode(*bytes);
  if (!decoded) co_return std::unexpected(QueueError(QueueUndecodable{}));
  co_return std::move(*decoded);
}

// Under the vault's queue lock: read, change (answers whether to write),
// encode and write the whole file. Answers the queue as it stands after.
// Name the function objects before the co_await (GCC 12 destroys a lambda
// converted inside a co_await expression twice).
template <typename T>
asio::awaitable<Result<T, QueueError>> update_queue_file(VaultIo& io, Path root, Path file,
                                                         std::function<std::optional<T>(ByteView)> decode,
                                                         std::function<bool(T&)> change,
                                                         std::function<Bytes(const T&)> encode) {
  auto guard = co_await vault_queue_lock(root).lock();
  auto read = co_await read_queue_file<T>(io, file, decode);
  T queue = CO_TRY(std::move(read));
  if (!change(queue)) co_return queue;
  auto written = co_await io.write(file, encode(queue), WriteOptions::replace());
  if (!written) co_return std::unexpected(QueueError(written.error()));
  co_return queue;
}

}  // namespace zuvo::sync
