// Live presence frames: the record, its canonical JSON and the sealed
// awareness frame of the live presence channel.
//
// Awareness frame:
//   room id (16) ‖ nonce (24) ‖ frame version 1 (1) ‖ aead_seal(text) (text + 32)
// The AAD is awareness_frame_aad(identifier, sequence number).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "protocol/aead.h"
#include "protocol/canonical_json.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/subkey.h"

namespace zuvo {

inline constexpr size_t kAwarenessRoomIdBytes = 16;
inline constexpr uint8_t kAwarenessFrameVersion = 1;
inline constexpr size_t kAwarenessFrameHeaderBytes = 16 + 24 + 1;

using RoomId = std::array<uint8_t, kAwarenessRoomIdBytes>;

enum class PresenceFrameType : uint8_t { Join = 0, Presence = 1 };

struct PresenceFrame {
  std::array<uint8_t, 16> actor_id{};
  std::array<uint8_t, 16> note_id{};
  PresenceFrameType frame_type = PresenceFrameType::Join;
  uint64_t seq = 0;
  std::optional<uint64_t> ts;
  std::optional<std::string> label;  // written as given, not normalised
  std::optional<uint32_t> cursor;
  std::optional<std::pair<uint32_t, uint32_t>> selection;
  std::optional<Bytes> change;
  bool operator==(const PresenceFrame&) const = default;
};

// Members in byte order of their keys; ids and change in padded Base64.
JsonBuffer write_awareness_frame_canonical_json(const PresenceFrame& frame);

// Which root the keys come from: the owner-held items key (table A) or the
// group key (table B).
enum class AwarenessKeySource : uint8_t { OwnerHeld, GroupTier };

enum class AwarenessSealError : uint8_t { RandomUnavailable, SealFailed };

// First 16 bytes of HMAC-SHA256 keyed by the room-identifier subkey of the
// root over the identifier.
RoomId awareness_room_id_for(AwarenessKeySource source, RootKeyView root, Id16View identifier);

// Seals one frame under `frame_key` with a fresh nonce.
Result<Bytes, AwarenessSealError> seal_awareness_frame(KeyView frame_key, const RoomId& room_id,
                                                       Id16View aad_identifier,
                                                       std::optional<uint64_t> sequence,
                                                       const PresenceFrame& frame);

// Derives the room id and frame key from the root and seals the frame; the
// identifier names the room and goes into the AAD.
Result<Bytes, AwarenessSealError> derive_awareness_keys(AwarenessKeySource source, RootKeyView root,
                                                        Id16View identifier, std::optional<uint64_t> sequence,
                                                        const PresenceFrame& frame);

// What the AAD of an awareness frame binds: the vault id of "vault.meta"
// and, for the extended generations, its group-key epoch.
struct AwarenessAadContext {
  std::array<uint8_t, 16> vault_id{};
  std::optional<uint64_t> group_key_epoch;
};

Key32 awareness_frame_key(AwarenessKeySource source, RootKeyView root);

// Rejected: too short, another version or room, or not authentic.
// Malformed: authentic, but the record does not parse.
enum class AwarenessOpenError : uint8_t { Rejected, Malformed };
Result<PresenceFrame, AwarenessOpenError> open_awareness_frame(KeyView frame_key, const RoomId& expected_room,
                                                               const AwarenessAadContext& context, ByteView frame);

// Strict: the keys of write_awareness_frame_canonical_json in that order,
// no white space, nothing after the object; ids 16 bytes of padded Base64.
Result<PresenceFrame, AwarenessOpenError> parse_presence_record(std::string_view text);

}  // namespace zuvo
