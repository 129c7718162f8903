// HKDF derivation of per-purpose subkeys from a key tier's root.
#include "protocol/subkey.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

#include "protocol/aead.h"
#include "protocol/context_labels.h"

namespace zuvo {
namespace {

// Derives keys with HKDF-SHA256 through OpenSSL. Each derivation runs through run_hkdf, which
// takes the algorithm object from here: fetched once, then kept and shared by later calls. The
// subkey functions use a fixed zero salt and the root as input key and differ only in the info
// bytes, a prefix followed by a label, so those bytes alone decide which key a root yields.
// Failures go to detail::programming_error and are not returned to the caller.
EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) detail::programming_error("OpenSSL has no HKDF");
  return kdf;
}

ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void run_hkdf(int mode, ByteView salt, ByteView ikm, ByteView info, uint8_t* out, size_t out_len) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
  if (ctx == nullptr) detail::programming_error("HKDF context allocation failed");
  // An empty input still hands OpenSSL a valid pointer; its length stays 0, so this byte does not
  // enter the derivation.
  static const uint8_t kEmpty[1] = {0};
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.empty() ? kEmpty : ikm.data()), ikm.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.empty() ? kEmpty : salt.data()), salt.size());
  // Info belongs to the expand step. With it, the parameters and the end mark fill all six slots;
  // extract-only uses five.
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.empty() ? kEmpty : info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  int rc = EVP_KDF_derive(ctx, out, out_len, params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) detail::programming_error("HKDF-SHA256 derivation failed");
}

constexpr std::array<uint8_t, 32> kZeroSalt{};

Key32 subkey_with_info(RootKeyView root, ByteView info) {
  Key32 out;
  run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, kZeroSalt, ByteView(root), info, out.data(), 32);
  return out;
}

// A change to the prefix or label text changes the info, and keys derived earlier from the same
// root no longer come out.
Key32 derive_prefixed(std::string_view prefix, RootKeyView root, std::string_view label) {
  Bytes info;
  info.reserve(prefix.size() + label.size());
  detail::append(info, prefix);
  detail::append(info, label);
  return subkey_with_info(root, info);
}

}  // namespace

SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, std::span<const ByteView> info,
                        size_t out_len) {
  // HKDF-Expand numbers its 32-byte blocks with a single byte from 1 to 255, hence 255 * 32 =
  // 8,160.
  if (out_len > 255 * 32)
    detail::programming_error("HKDF-Expand output length is within the SHA-256 8160-byte limit");
  SecretBytes joined;
  size_t total = 0;
  for (auto segment : info) total += segment.size();
  // The segments count as one string: "ab" and "c" give the same output as "abc", so a caller that
  // needs the boundaries to matter must encode them itself.
  joined.resize(total);
  size_t at = 0;
  for (auto segment : info) {
    // An empty segment may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (!segment.empty()) std::memcpy(joined.data() + at, segment.data(), segment.size());
    at += segment.size();
  }
  SecretBytes out(out_len);
  if (out_len != 0)
    run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, joined.view(), out.data(), out_len);
  return out;
}

std::array<uint8_t, 32> hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  std::array<uint8_t, 32> prk{};
  // Extract-only yields the pseudorandom key itself, so the output length must be SHA-256's 32
  // bytes.
  run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk.data(), prk.size());
  return prk;
}

std::string_view subkey_label_text(SubkeyLabel label) {
  size_t i = static_cast<size_t>(label);
  if (i >= kSubkeyLabelCount) detail::programming_error("subkey label out of range");
  // The enum value is the table index, so the enum and the table must keep the same order.
  return labels::kSubkeyTableA[i];
}

Key32 derive_subkey_v1(RootKeyView root, SubkeyLabel label) {
  return derive_prefixed(labels::kHkdfPrefixV1, root, subkey_label_text(label));
}
Key32 derive_subkey_v2(RootKeyView root, SubkeyLabel label) {
  return derive_prefixed(labels::kHkdfPrefixV2, root, subkey_label_text(label));
}
Key32 derive_subkey(bool use_v2, RootKeyView root, SubkeyLabel label) {
  return use_v2 ? derive_subkey_v2(root, label) : derive_subkey_v1(root, label);
}
Key32 derive_subkey_v2_named(RootKeyView root, std::string_view label) {
  return derive_prefixed(labels::kHkdfPrefixV2, root, label);
}
Key32 derive_subkey_v2_for(RootKeyView root, size_t table_b_index) {
  if (table_b_index >= kGroupSubkeyLabelCount)
    detail::programming_error("group subkey index out of range");
  return derive_subkey_v2_named(root, labels::kSubkeyTableB[table_b_index]);
}

// One secret feeds three runs that differ in label and length: 64 bytes for ML-KEM, 32 each for
// Ed25519 and ML-DSA.
PersonKeySeeds derive_person_keys(std::span<const uint8_t, 32> secret) {
  PersonKeySeeds seeds;
  run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, kZeroSalt, ByteView(secret),
           as_bytes(labels::kPersonSeedMlKem), seeds.ml_kem_seed.data(), 64);
  run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, kZeroSalt, ByteView(secret),
           as_bytes(labels::kPersonSeedEd25519), seeds.ed25519_seed.data(), 32);
  run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, kZeroSalt, ByteView(secret),
           as_bytes(labels::kPersonSeedMlDsa), seeds.ml_dsa_seed.data(), 32);
  return seeds;
}

// The 16 identifier bytes follow the label in the info, so the result depends on the identifier as
// well as on the secret.
Key32 derive_vault_profile_gate(std::span<const uint8_t, 32> secret,
                                std::span<const uint8_t, 16> identifier) {
  Bytes info;
  detail::append(info, labels::kVaultProfileGate);
  detail::append(info, ByteView(identifier));
  return subkey_with_info(secret, info);
}

}  // namespace zuvo
