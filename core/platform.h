// The services of the operating system the core reaches through the host:
// the keychain (named secrets kept by the system's key store), the per-user
// protection of the member token, and the Tor routing gate. The host makes
// one Platform at start and installs it before any plug-in is set up (the
// desktop in desktop/shell/assemble.cc); the core reads each service from
// here. An absent service has a stand-in that refuses: the keychain and the
// token protector answer Unavailable to every call, and no gate means a
// private one that never routes (net::global_tor_gate()).
//
// The keychain and the gate stay for the life of the process once given: a
// second keychain would hold a second set of label keys and orphan every name
// the first sealed, and a connection already routed by a gate must see every
// later setting of it. Tests stand fakes in with replace_platform().
#pragma once

#include <memory>

#include "core/account/key.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

namespace net {
struct TorGate;
}  // namespace net

// The operating system's per-user protection of the owner member token (the
// Secret Service here); nothing is ever kept in the clear.
class TokenProtector {
 public:
  enum class Failure : uint8_t { Unavailable, DoesNotOpen };
  virtual ~TokenProtector() = default;
  virtual Result<Bytes, Failure> protect(ByteView secret) = 0;
  virtual Result<SecretBytes, Failure> unprotect(ByteView sealed) = 0;
};

// A test names only the services it fakes: Platform{.keychain = fake}.
struct Platform {
  std::shared_ptr<HostKeychain> keychain = nullptr;
  std::shared_ptr<TokenProtector> token_protector = nullptr;
  std::shared_ptr<net::TorGate> tor_gate = nullptr;
};

// What install_platform took: false for a keychain or gate that was given
// while one was already in force (the first is kept; a refused keychain is
// logged here, "host_keychain_already_installed", a refused gate by the host).
struct PlatformTaken {
  bool keychain = true;
  bool tor_gate = true;
};
// Puts the services `platform` holds in force (a later token protector
// replaces an earlier one); absent ones leave what is in force.
PlatformTaken install_platform(Platform platform);

// For tests: puts `platform`'s keychain and token protector in force as they
// are, absent ones as their stand-ins; its gate only if none is in force.
void replace_platform(Platform platform);

// The services in force. A replaced keychain or protector is kept alive, so
// a reference taken for one operation stays good.
HostKeychain& platform_keychain();
TokenProtector& platform_token_protector();
// The gate in force, or none.
std::shared_ptr<net::TorGate> platform_tor_gate();

}  // namespace zuvo
