// fuzz-deps: zuvo_core
// The sealed search snapshot ("vault.search") and the replay of its delta log
// past authentication: the input is a snapshot plaintext (u16 length first)
// and then delta payloads (each u16 length first), sealed under a fixed key as
// the persist would write them, then loaded and replayed. A snapshot that
// loads must seal and load again; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/search/persist/search_log.h"
#include "core/search/persist/search_sealed.h"

namespace {

using namespace zuvo;
using namespace zuvo::search;

constexpr std::array<uint8_t, 32> kKey = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b,
                                          0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
                                          0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40};

class NoDetector final : public LanguageDetector {
 public:
  std::optional<std::string> detect(std::string_view) const override { return std::nullopt; }
};

// The next u16-length-prefixed piece, or what is left when the length runs over.
ByteView take(ByteView& in) {
  if (in.size() < 2) {
    ByteView all = in;
    in = {};
    return all;
  }
  size_t n = size_t(in[0]) | size_t(in[1]) << 8;
  in = in.subspan(2);
  n = std::min(n, in.size());
  ByteView piece = in.first(n);
  in = in.subspan(n);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AccountHash vault;
  for (size_t i = 0; i < 16; ++i) vault.bytes[i] = uint8_t(0xc0 + i);
  ByteView in(data, size);
  const ByteView snapshot_plaintext = take(in);
  auto file = seal_search_index_blob(kKey, vault, snapshot_plaintext);
  if (!file) return 0;
  SearchIndex index;
  Manifest manifest;
  if (auto loaded = load_search_snapshot(kKey, vault, *file)) {
    auto again = encode_search_snapshot(kKey, vault, loaded->manifest, loaded->index);
    if (!again || !load_search_snapshot(kKey, vault, *again)) std::abort();
    index = std::move(loaded->index);
    manifest = std::move(loaded->manifest);
  }
  auto base = header_fingerprint(*file);
  if (!base) std::abort();
  auto log = new_delta_log(*base, 1, nullptr);
  if (!log) return 0;
  for (int records = 0; !in.empty() && records < 16; ++records) {
    auto rec = seal_delta_payload(kKey, vault, *base, 1, take(in));
    if (!rec) break;
    log->insert(log->end(), rec->begin(), rec->end());
  }
  (void)replay_search_delta(kKey, vault, *file, ByteView(*log), log->size(), index, manifest, NoDetector());
  return 0;
}
