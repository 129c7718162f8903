// What the person account's tests share: one folder as both the base and
// the account folder, and a person-wrapped ("ZUV7") vault.meta, the written
// vault's root key sealed for the person whose phrase is given (at the cost
// in force).
#pragma once

#include <string_view>

#include "core/plugins/sync/person/person_account.h"
#include "core/unlock/vault_writer.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::person_test {

class DirProvider final : public VaultPathProvider {
 public:
  explicit DirProvider(Path d) : dir(std::move(d)) {}
  std::optional<Path> base_dir() const override { return dir; }
  std::optional<Path> account_dir() const override { return dir; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  Path dir;
};

inline Bytes person_wrapped_meta(const unlock_test::WrittenVault& v, std::string_view phrase) {
  ByteView text(reinterpret_cast<const uint8_t*>(phrase.data()), phrase.size());
  auto meta = decode_meta_gen7(v.meta);
  const PersonId id = derive_person_id(text);
  auto kp = person_keypair_from_phrase(text, id);
  auto aad = sync::person_root_key_wrap_aad(kp->fingerprint(), meta->ext.base.vault_id.span());
  auto wrap = seal_to_person(kp->public_keys(), v.root_key.view(), aad);
  return *encode_vault_meta_gen7(meta->ext, *wrap);
}

}  // namespace zuvo::person_test
