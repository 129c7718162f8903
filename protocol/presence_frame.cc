// Live presence frames and their sealed awareness form.
#include "protocol/presence_frame.h"

#include <sodium.h>

#include <cstring>

namespace zuvo {
namespace {

void write_base64(JsonBuffer& out, ByteView bytes) {
  const size_t cap = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string b64(cap, '\0');
  sodium_bin2base64(b64.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(cap - 1);  // drop the terminating NUL
  write_canonical_json_string(out, b64);
}

void key(JsonBuffer& out, std::string_view k, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

Key32 frame_key_for(AwarenessKeySource source, RootKeyView root) {
  return source == AwarenessKeySource::OwnerHeld ? derive_subkey_v2(root, SubkeyLabel::AwarenessFrame)
                                                 : derive_subkey_v2_for(root, group_subkey::kAwarenessFrame);
}

}  // namespace

JsonBuffer write_awareness_frame_canonical_json(const PresenceFrame& f) {
  JsonBuffer out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  key(out, "actor_id", first);
  write_base64(out, f.actor_id);
  if (f.change) {
    key(out, "change", first);
    write_base64(out, *f.change);
  }
  if (f.cursor) {
    key(out, "cursor", first);
    write_json_u64(out, *f.cursor);
  }
  key(out, "frame_type", first);
  write_canonical_json_string(out, f.frame_type == PresenceFrameType::Join ? "join" : "presence");
  if (f.label) {
    key(out, "label", first);
    write_canonical_json_string(out, *f.label);
  }
  key(out, "note_id", first);
  write_base64(out, f.note_id);
  if (f.selection) {
    key(out, "selection", first);
    out.push_back('[');
    write_json_u64(out, f.selection->first);
    out.push_back(',');
    write_json_u64(out, f.selection->second);
    out.push_back(']');
  }
  key(out, "seq", first);
  write_json_u64(out, f.seq);
  if (f.ts) {
    key(out, "ts", first);
    write_json_u64(out, *f.ts);
  }
  out.push_back('}');
  return out;
}

RoomId awareness_room_id_for(AwarenessKeySource source, RootKeyView root, Id16View identifier) {
  const Key32 room_key = source == AwarenessKeySource::OwnerHeld
                             ? derive_subkey_v2(root, SubkeyLabel::AwarenessRoomId)
                             : derive_subkey_v2_for(root, group_subkey::kAwarenessRoomId);
  std::array<uint8_t, 32> mac = hkdf_sha256_extract(room_key.view(), identifier);
  RoomId room;
  std::memcpy(room.data(), mac.data(), room.size());
  secure_wipe(mac.data(), mac.size());
  return room;
}

Result<Bytes, AwarenessSealError> seal_awareness_frame(KeyView frame_key, const RoomId& room_id,
                                                       Id16View aad_identifier,
                                                       std::optional<uint64_t> sequence,
                                                       const PresenceFrame& frame) {
  Nonce24 nonce;
  if (!secure_random(nonce)) return std::unexpected(AwarenessSealError::RandomUnavailable);
  const Bytes aad = awareness_frame_aad(aad_identifier, sequence);
  JsonBuffer text = write_awareness_frame_canonical_json(frame);
  const ByteView plaintext(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto sealed = aead_seal(frame_key, nonce, plaintext, aad);
  secure_wipe(text.data(), text.size());
  if (!sealed) return std::unexpected(AwarenessSealError::SealFailed);
  Bytes out;
  out.reserve(kAwarenessFrameHeaderBytes + sealed->size());
  out.insert(out.end(), room_id.begin(), room_id.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.push_back(kAwarenessFrameVersion);
  out.insert(out.end(), sealed->begin(), sealed->end());
  secure_wipe(nonce.data(), nonce.size());
  return out;
}

Result<Bytes, AwarenessSealError> derive_awareness_keys(AwarenessKeySource source, RootKeyView root,
                                                        Id16View identifier, std::optional<uint64_t> sequence,
                                                        const PresenceFrame& frame) {
  const RoomId room = awareness_room_id_for(source, root, identifier);
  const Key32 frame_key = frame_key_for(source, root);
  return seal_awareness_frame(frame_key.span(), room, identifier, sequence, frame);
}

}  // namespace zuvo
