// The platform in force and the stand-ins of its absent services.
#include "core/platform.h"

#include <mutex>
#include <vector>

#include "core/log.h"

namespace zuvo {
namespace {

constexpr std::string_view kKeyTarget = "zuvo_core::vault_label::key";

// A missing keychain answers with an error, even from get(), whose empty optional would read as
// "no secret kept under this name".
class StandbyKeychain final : public HostKeychain {
 public:
  Result<std::optional<SecretBytes>, KeychainFailure> get(std::string_view) override {
    return std::unexpected(KeychainFailure::unavailable());
  }
  Result<void, KeychainFailure> set(std::string_view, ByteView) override {
    return std::unexpected(KeychainFailure::unavailable());
  }
  Result<void, KeychainFailure> remove(std::string_view) override {
    return std::unexpected(KeychainFailure::unavailable());
  }
};

// Answers Unavailable and not DoesNotOpen, so a caller can tell an absent service from sealed
// bytes that would not open.
class StandbyProtector final : public TokenProtector {
 public:
  Result<Bytes, Failure> protect(ByteView) override { return std::unexpected(Failure::Unavailable); }
  Result<SecretBytes, Failure> unprotect(ByteView) override { return std::unexpected(Failure::Unavailable); }
};

// The services in force, and those they replaced (kept alive for the
// references handed out before).
struct InForce {
  // Guards every other member; hold it for each read or change of them.
  std::mutex mutex;
  Platform platform;
  bool keychain_given = false;  // by install_platform, for the life of the process
  // Grows by one for each service replaced and is not emptied here.
  std::vector<std::shared_ptr<void>> retired;
};

// Allocated once and not deleted, so references handed out stay usable while static objects are
// destroyed at exit.
InForce& in_force() {
  static auto* p = new InForce();
  return *p;
}

template <typename T>
void put(InForce& f, std::shared_ptr<T>& slot, std::shared_ptr<T> next) {
  if (slot) f.retired.push_back(slot);
  slot = std::move(next);
}

}  // namespace

PlatformTaken install_platform(Platform platform) {
  PlatformTaken taken;
  auto& f = in_force();
  std::lock_guard lock(f.mutex);
  if (platform.keychain) {
    // Tests the flag, not the slot: a keychain put in by replace_platform() does not set it, so
    // the first installed one is still accepted afterwards.
    if (f.keychain_given) {
      taken.keychain = false;
      log_event(LogLevel::Warn, kKeyTarget,
                {{"message",
                  "a second vault-label store was refused; two stores would hold two sets of label keys and orphan "
                  "every name the other one sealed"},
                 {"stage", "vault_label_key"},
                 {"event", "host_keychain_already_installed"}});
    } else {
      f.keychain_given = true;
      put(f, f.platform.keychain, std::move(platform.keychain));
    }
  }
  if (platform.token_protector) put(f, f.platform.token_protector, std::move(platform.token_protector));
  if (platform.tor_gate) {
    // The gate is judged by its slot, so one that came through replace_platform() also blocks a
    // later one.
    if (f.platform.tor_gate) taken.tor_gate = false;
    else f.platform.tor_gate = std::move(platform.tor_gate);
  }
  return taken;
}

void replace_platform(Platform platform) {
  auto& f = in_force();
  std::lock_guard lock(f.mutex);
  put(f, f.platform.keychain, std::move(platform.keychain));
  put(f, f.platform.token_protector, std::move(platform.token_protector));
  if (platform.tor_gate && !f.platform.tor_gate) f.platform.tor_gate = std::move(platform.tor_gate);
}

// The lock covers only the choice; calls through the returned reference run without it, which is
// why put() retires old services instead of dropping them.
HostKeychain& platform_keychain() {
  static StandbyKeychain standby;
  auto& f = in_force();
  std::lock_guard lock(f.mutex);
  return f.platform.keychain ? *f.platform.keychain : static_cast<HostKeychain&>(standby);
}

TokenProtector& platform_token_protector() {
  static StandbyProtector standby;
  auto& f = in_force();
  std::lock_guard lock(f.mutex);
  return f.platform.token_protector ? *f.platform.token_protector : static_cast<TokenProtector&>(standby);
}

std::shared_ptr<net::TorGate> platform_tor_gate() {
  auto& f = in_force();
  std::lock_guard lock(f.mutex);
  return f.platform.tor_gate;
}

}  // namespace zuvo
