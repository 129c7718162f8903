// fuzz-deps: zuvo_core
// Files of this device that a damaged disk or another program may have
// changed: the vault registry (what parses writes back to what parses the
// same), the sealed account store, the vault label record (also sealed from
// the input under a fixed key and opened again), the quick-unlock record and
// the label's hide flag. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/account/store.h"
#include "core/plugins/quick_unlock/record.h"
#include "core/vault_label/blob.h"
#include "core/vault_label/label.h"
#include "core/vault_registry.h"

namespace {

using namespace zuvo;
using namespace zuvo::vault_label;
using namespace zuvo::quick_unlock;

constexpr std::array<uint8_t, 32> kKeyBytes = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b,
                                               0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56,
                                               0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};
constexpr std::array<uint8_t, 24> kNonce = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  VaultId id;
  for (size_t i = 0; i < 16; ++i) id.bytes[i] = uint8_t(0x90 + i);
  AccountHash account;
  for (size_t i = 0; i < 16; ++i) account.bytes[i] = uint8_t(0x30 + i);
  switch (data[0] % 5) {
    case 0: {
      auto entries = parse_vault_registry(in);
      if (!entries) break;
      const std::string again = encode_vault_registry(*entries);
      auto back = parse_vault_registry(ByteView(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
      if (!back || *back != *entries) std::abort();
      break;
    }
    case 1: {
      const Key32 key{std::span<const uint8_t, 32>(kKeyBytes)};
      if (auto accounts = open_account_record(key, in)) {
        auto sealed = seal_account_record(key, *accounts, kNonce);
        if (!sealed || open_account_record(key, *sealed) != accounts) std::abort();
      }
      break;
    }
    case 2: {
      (void)open_vault_label_blob(in, id, kKeyBytes);
      auto sealed = seal_vault_label_blob(kKeyBytes, id, in, kNonce);
      if (!sealed) break;
      auto opened = open_vault_label_blob(*sealed, id, kKeyBytes);
      if (!opened || opened->size() != in.size() ||
          (!in.empty() && std::memcmp(opened->view().data(), in.data(), in.size()) != 0))
        std::abort();
      break;
    }
    case 3: {
      (void)peek_quick_unlock_header(in);
      (void)open_quick_unlock_blob(kKeyBytes, account, in);
      break;
    }
    default: (void)decode_hide_flag(text); break;
  }
  return 0;
}
