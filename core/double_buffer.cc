// The ".a"/".b" generation copies beside a singleton store.
#include "core/double_buffer.h"

#include <algorithm>
#include <array>

namespace zuvo {

// Names the slot copies, reads the generation from each header, ranks the copies and deletes those
// ranked below the newest. prune_double_buffer reads both headers before it removes anything. A
// copy without a valid generation never enters the ranking, so it is neither taken as newest nor
// removed.
std::string double_buffer_slot_name(std::string_view path, int slot) {
  std::string out(path);
  out += slot == 0 ? ".a" : ".b";
  return out;
}

std::optional<std::pair<uint64_t, ByteView>> split_generation_header(ByteView bytes) noexcept {
  if (bytes.size() < kGenerationHeaderLen) return std::nullopt;
  uint64_t gen = 0;
  // Most significant byte first: a header of six zero bytes, then 01 02, gives 258.
  for (size_t i = 0; i < kGenerationHeaderLen; ++i) gen = (gen << 8) | bytes[i];
  if (gen == 0) return std::nullopt;
  return std::pair{gen, bytes.subspan(kGenerationHeaderLen)};
}

std::vector<int> order_double_buffer_candidates(SlotGeneration slot_a, SlotGeneration slot_b) {
  std::vector<std::pair<uint64_t, int>> present;
  if (slot_a) present.emplace_back(*slot_a, 0);
  if (slot_b) present.emplace_back(*slot_b, 1);
  // The sort must stay stable: slot 0 was pushed first, so equal generations keep it in front.
  std::stable_sort(present.begin(), present.end(), [](auto& x, auto& y) { return x.first > y.first; });
  std::vector<int> out;
  for (auto& [gen, slot] : present) out.push_back(slot);
  return out;
}

asio::awaitable<IoResult<void>> prune_double_buffer(VaultIo& storage, Path store_path) {
  const std::string base = store_path.string();
  std::array<SlotGeneration, 2> slots{};
  for (int slot = 0; slot < 2; ++slot) {
    auto head = co_await storage.read_prefix(double_buffer_slot_name(base, slot), kGenerationHeaderLen);
    if (!head) {
      if (head.error() == IoFailureKind::NotFound) continue;
      co_return std::unexpected(head.error());
    }
    if (auto split = split_generation_header(*head)) slots[slot] = split->first;
  }
  auto order = order_double_buffer_candidates(slots[0], slots[1]);
  // Index 0 is the newest and is kept. Generations 7 and 9 give the order {1, 0}, so ".a" goes.
  for (size_t i = 1; i < order.size(); ++i) {
    (void)co_await storage.remove_file(double_buffer_slot_name(base, order[i]));
  }
  co_return IoResult<void>{};
}

}  // namespace zuvo
