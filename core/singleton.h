// Generic loaders of singleton stores (files of which a vault, or the
// installation, has exactly one) and their read-modify-write.
//
// A load lists the stored candidates, decodes them in order and answers the
// first that decodes. Nothing is cached: every load reads again. A store that
// exists but does not decode is Undecodable, never "empty".
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/double_buffer.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"

namespace zuvo {

template <typename T, typename E>
struct SingletonLoad {
  struct Decoded {
    T value;
  };
  struct Absent {};
  struct IoFailed {
    IoFailureKind kind;
  };
  // The decode error of the first candidate tried.
  struct Undecodable {
    E error;
  };
  std::variant<Decoded, Absent, IoFailed, Undecodable> outcome;

  bool is_decoded() const { return std::holds_alternative<Decoded>(outcome); }
  bool is_absent() const { return std::holds_alternative<Absent>(outcome); }
  bool is_io_failed() const { return std::holds_alternative<IoFailed>(outcome); }
  bool is_undecodable() const { return std::holds_alternative<Undecodable>(outcome); }
  T* value() { return is_decoded() ? &std::get<Decoded>(outcome).value : nullptr; }
};

namespace singleton_detail {
template <typename D>
using DecodeResult = std::invoke_result_t<D&, ByteView>;
template <typename D>
using ValueOf = typename DecodeResult<D>::value_type;
template <typename D>
using ErrorOf = typename DecodeResult<D>::error_type;
template <typename D>
using LoadOf = SingletonLoad<ValueOf<D>, ErrorOf<D>>;

template <typename D>
LoadOf<D> decode_first(std::vector<Bytes>& candidates, D& decode, size_t* decoded_index) {
  using L = LoadOf<D>;
  if (candidates.empty()) return L{typename L::Absent{}};
  std::optional<ErrorOf<D>> first_error;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto r = decode(ByteView(candidates[i]));
    if (r) {
      if (decoded_index) *decoded_index = i;
      return L{typename L::Decoded{std::move(*r)}};
    }
    if (!first_error) first_error.emplace(std::move(r).error());
  }
  return L{typename L::Undecodable{std::move(*first_error)}};
}
}  // namespace singleton_detail

// `decode` : ByteView -> Result<T, E>.
template <typename D>
asio::awaitable<singleton_detail::LoadOf<D>> load_singleton(VaultIo& storage, Path path, D decode) {
  using L = singleton_detail::LoadOf<D>;
  auto listed = co_await storage.candidates(std::move(path));
  if (!listed) co_return L{typename L::IoFailed{listed.error()}};
  co_return singleton_detail::decode_first(*listed, decode, nullptr);
}

// As load_singleton; after decoding the first of two or more candidates it
// prunes stale slot copies (ignoring the pruning's outcome).
template <typename D>
asio::awaitable<singleton_detail::LoadOf<D>> load_double_buffered_singleton(VaultIo& storage, Path path,
                                                                            D decode) {
  using L = singleton_detail::LoadOf<D>;
  auto listed = co_await storage.candidates(path);
  if (!listed) co_return L{typename L::IoFailed{listed.error()}};
  size_t index = 0;
  auto load = singleton_detail::decode_first(*listed, decode, &index);
  if (load.is_decoded() && index == 0 && listed->size() >= 2) {
    (void)co_await prune_double_buffer(storage, path);
  }
  co_return load;
}

// Why a write-back did not write. Undecodable keeps the decoder's error: the
// stored bytes stay untouched so that nothing is lost.
template <typename E>
using SingletonWriteError = std::variant<IoFailureKind, E>;

// Read-modify-write of one store: takes `store_lock`, then one shared quiesce
// permit, loads the store, computes update(current) (nullopt when absent),
// writes encode(new value) atomically and releases both. Refuses an
// unreadable or undecodable store. Answers the value written.
template <typename D, typename U, typename Enc>
asio::awaitable<Result<singleton_detail::ValueOf<D>, SingletonWriteError<singleton_detail::ErrorOf<D>>>>
singleton_write_back(VaultIo& storage, Path path, AsyncMutex& store_lock, D decode, U update, Enc encode) {
  using T = singleton_detail::ValueOf<D>;
  using L = singleton_detail::LoadOf<D>;
  using Err = SingletonWriteError<singleton_detail::ErrorOf<D>>;
  auto store_guard = co_await store_lock.lock();
  auto permit = co_await quiesce_shared();
  auto load = co_await load_singleton(storage, path, std::move(decode));
  std::optional<T> current;
  if (auto* failed = std::get_if<typename L::IoFailed>(&load.outcome)) co_return std::unexpected(Err(failed->kind));
  if (auto* bad = std::get_if<typename L::Undecodable>(&load.outcome)) {
    co_return std::unexpected(Err(std::in_place_index<1>, std::move(bad->error)));
  }
  if (T* v = load.value()) current.emplace(std::move(*v));
  T next = update(std::move(current));
  Bytes encoded = encode(next);
  auto written = co_await storage.write(std::move(path), std::move(encoded), WriteOptions::replace());
  if (!written) co_return std::unexpected(Err(written.error()));
  co_return next;
}

}  // namespace zuvo
