// Slot copies of a store: "<path>.a" and "<path>.b" beside the main file,
// each starting with a non-zero big-endian u64 generation:
//
//   offset 0, 8 bytes: generation (u64 BE, 0 is invalid)
//   offset 8, n bytes: the store's payload
//
// Nothing writes slot copies; they are only ordered and pruned here.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vault_io.h"

namespace zuvo {

inline constexpr size_t kGenerationHeaderLen = 8;

// path + ".a" for slot 0, path + ".b" for slot 1.
std::string double_buffer_slot_name(std::string_view path, int slot);

// Generation and payload, or nothing when shorter than 8 bytes or zero.
std::optional<std::pair<uint64_t, ByteView>> split_generation_header(ByteView bytes) noexcept;

// State of one slot: missing or without a generation (nullopt), or its
// generation.
using SlotGeneration = std::optional<uint64_t>;

// Slot indices with a generation, newest first; ".a" wins a tie.
std::vector<int> order_double_buffer_candidates(SlotGeneration slot_a, SlotGeneration slot_b);

// Removes every slot copy but the newest. A header read failure other than
// NotFound stops before anything is removed; failed removals are ignored.
// The main file is never touched.
asio::awaitable<IoResult<void>> prune_double_buffer(VaultIo& storage, Path store_path);

}  // namespace zuvo
