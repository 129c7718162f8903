// fuzz-deps: zuvo_protocol
// The readers of outside bytes in the person-key code: person wrap blobs,
// claimed invites, ML-DSA-65 signatures (hint and response decoding) and
// Ed25519 points and signatures. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "protocol/ed25519.h"
#include "protocol/hex.h"
#include "protocol/ml_dsa.h"
#include "protocol/person_invite.h"
#include "protocol/person_key.h"

namespace {

const zuvo::MlDsaKeyPair& signer() {
  static const zuvo::MlDsaKeyPair kp = [] {
    std::array<uint8_t, zuvo::kMlDsaSeedSize> seed{};
    seed[0] = 7;
    return zuvo::ml_dsa_65_keygen(seed);
  }();
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  const std::string_view text(reinterpret_cast<const char*>(body), n);
  switch (mode) {
    case 0: {
      auto wrap = zuvo::decode_person_wrap_hex(text);
      if (wrap && zuvo::hex_lower(zuvo::encode_person_wrap(*wrap)) != text) std::abort();
      break;
    }
    case 1: {
      auto claimed = zuvo::parse_claimed_invite(text);
      (void)claimed;
      break;
    }
    case 2: {
      // Exactly one signature's worth of bytes (zero-padded), so the hint
      // and the response bound are what decide.
      zuvo::MlDsaSignature sig{};
      std::memcpy(sig.data(), body, std::min(n, sig.size()));
      static const uint8_t msg[] = {'f', 'u', 'z', 'z'};
      if (zuvo::ml_dsa_65_verify(signer().public_key, zuvo::ByteView(msg, 4), sig)) std::abort();
      break;
    }
    case 3: {
      std::array<uint8_t, 32> point{};
      std::array<uint8_t, 64> sig{};
      std::memcpy(point.data(), body, std::min<size_t>(n, 32));
      if (n > 32) std::memcpy(sig.data(), body + 32, std::min<size_t>(n - 32, 64));
      const bool decodes = zuvo::ed25519_point_decodes(point);
      const auto u = zuvo::ed25519_point_to_montgomery_u(point);
      if (u && !decodes) std::abort();
      const auto verdict = zuvo::ed25519_verify(point, zuvo::ByteView(), sig);
      if ((verdict == zuvo::Ed25519Verdict::InvalidPublicKey) == decodes) std::abort();
      break;
    }
  }
  return 0;
}
