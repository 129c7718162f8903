// fuzz-deps: zuvo_desktop_lib
// The device-key files: "device-key.dpapi" and the label keys beside it in
// "device-keys/", both nonce ‖ sealed under a label's master key. The first
// byte picks the form: the rest as a file under a fixed master (bit 1 picks
// the label), or the rest sealed as the file's plaintext under that master
// and opened again (it must come back unchanged). An opened device-key file
// then goes through the seed check and the key expansion: a seed that
// expands must encode back to the same 96 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/plugins/device_binding/device_key.h"
#include "desktop/lifecycle/data_protection.h"
#include "desktop/lifecycle/key_stores.h"
#include "protocol/context_labels.h"

namespace {

using namespace zuvo;
using namespace zuvo::desktop;

constexpr std::array<uint8_t, 32> kMaster = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b,
                                             0x7c, 0x7d, 0x7e, 0x7f, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86,
                                             0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90};
constexpr Nonce24 kNonce = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

void check_seed(ByteView opened) {
  auto seed = device_key_seed_from(opened);
  if (!seed) {
    if (opened.size() == device_binding::kDeviceKeySeedSize) std::abort();
    return;
  }
  auto key = device_binding::expand_device_key(seed->view());
  if (!key) return;
  if (!(device_binding::encode_device_key_seed(*key) == *seed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const Key32 master{std::span<const uint8_t, 32>(kMaster)};
  const bool device = (data[0] & 2) == 0;
  const std::string_view label = device ? labels::kDataProtectionDeviceKey : labels::kDataProtectionVaultLabel;
  if ((data[0] & 1) == 0) {
    auto opened = dp_open_with(master, in, label);
    if (opened && device) check_seed(opened->view());
    return 0;
  }
  auto sealed = dp_seal_with(master, kNonce, in, label);
  if (!sealed) std::abort();
  auto opened = dp_open_with(master, *sealed, label);
  if (!opened || opened->size() != in.size() ||
      (!in.empty() && std::memcmp(opened->view().data(), in.data(), in.size()) != 0))
    std::abort();
  // The other label never opens it.
  if (dp_open_with(master, *sealed, device ? labels::kDataProtectionVaultLabel : labels::kDataProtectionDeviceKey))
    std::abort();
  if (device) check_seed(opened->view());
  return 0;
}
