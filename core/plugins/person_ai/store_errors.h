// How a feature answers the record store's failures (record_store.h) in its
// own error enum: each feature names its kinds once, the mapping is here.
//
//   constexpr person_ai::StoreErrors<ChatsError> kStoreErrors{E::SlotNotUnlocked, ...};
//   if (!store) co_return std::unexpected(kStoreErrors(store.error()));
#pragma once

#include "core/plugins/person_ai/record_store.h"

namespace zuvo::person_ai {

// `Error` is the feature's {kind, io} record.
template <typename Error>
struct StoreErrors {
  using Kind = decltype(Error::kind);
  Kind slot_not_unlocked;
  Kind invalid_vault_meta;
  Kind io;
  Kind catalog_unreadable;  // also a person profile that does not load
  Kind payload_too_large;
  Kind randomness_unavailable;

  Error operator()(const AiKeysError& e) const {
    switch (e.kind) {
      case AiKeysErrorKind::SlotNotUnlocked: return Error{slot_not_unlocked};
      case AiKeysErrorKind::InvalidVaultMeta: return Error{invalid_vault_meta};
      case AiKeysErrorKind::Io: break;
    }
    return Error{io, e.io};
  }
  Error operator()(const CatalogLoadFailure& e) const {
    if (e.kind == CatalogLoadError::Io) return Error{io, e.io};
    return Error{catalog_unreadable};
  }
  // `sealing`: a record that does not seal for another reason than its size
  // or the random source.
  Error operator()(const StoreWriteFailure& e, Kind sealing) const {
    switch (e.kind) {
      case StoreWriteError::PayloadTooLarge: return Error{payload_too_large};
      case StoreWriteError::RandomnessUnavailable: return Error{randomness_unavailable};
      case StoreWriteError::SealFailed: return Error{sealing};
      case StoreWriteError::Io: break;
    }
    return Error{io, e.io};
  }
  // `unreadable`: a record under no id, or one that does not open.
  Error operator()(const RecordReadFailure& e, Kind unreadable) const {
    if (e.kind == RecordReadError::Io) return Error{io, e.io};
    return Error{unreadable};
  }
};

}  // namespace zuvo::person_ai
