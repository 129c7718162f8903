// Live presence frames and their sealed awareness form.
#include "protocol/presence_frame.h"

#include <cstring>

#include "protocol/base64.h"

namespace zuvo {
namespace {

// Turns presence frames into canonical JSON and back, and wraps that JSON in an authenticated
// envelope. On the way out, derive_awareness_keys derives a room id and a frame key from one root,
// and seal_awareness_frame writes the JSON, seals it and prepends room id, nonce and version. On
// the way in, open_awareness_frame checks those header fields, opens the ciphertext and hands the
// text to parse_presence_record. Writer and parser must agree on the key names and their order,
// and both sides must use the same key source, identifier and sequence value.
void write_base64(JsonBuffer& out, ByteView bytes) { write_canonical_json_string(out, base64_encode(bytes)); }

// Writes the comma that is due, then the quoted key. The key goes out unescaped, so callers pass
// plain names; the caller owns the flag and carries it from one member to the next.
void key(JsonBuffer& out, std::string_view k, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

// Sealing and opening both get their frame key through this one choice. The two sources use
// different derivations, so a frame sealed under one does not open under the other.
Key32 frame_key_for(AwarenessKeySource source, RootKeyView root) {
  return source == AwarenessKeySource::OwnerHeld ? derive_subkey_v2(root, SubkeyLabel::AwarenessFrame)
                                                 : derive_subkey_v2_for(root, group_subkey::kAwarenessFrame);
}

// A strict reader of the presence record's one canonical form.
class RecordReader {
 public:
  // Keeps only a view: the text must outlive the reader.
  explicit RecordReader(std::string_view t) : t_(t) {}
  // Moves on only when the character matches, so a caller can try '}' and then ',' at the same
  // position.
  bool eat(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at_end() const { return i_ == t_.size(); }
  std::optional<uint64_t> number(uint64_t max) {
    size_t start = i_;
    uint64_t v = 0;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
      uint64_t d = static_cast<uint64_t>(t_[i_] - '0');
      // Tests before multiplying, so v can neither wrap nor pass max. With max 4294967295 and v
      // 429496729, the digit 5 gives a limit of 429496729 and is taken; the digit 6 gives
      // 429496728 and is refused.
      if (v > (max - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++i_;
    }
    // No digit was read, which also covers a minus sign.
    if (i_ == start) return std::nullopt;
    return v;
  }
  // A JSON string with the standard escapes; lone surrogates refused.
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_++]);
      // UTF-8 is checked once, on the decoded bytes, because raw bytes were copied through
      // unchecked.
      if (c == '"') return is_valid_utf8(out) ? std::optional(out) : std::nullopt;
      // Raw control characters are refused; they must come as escapes.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= t_.size()) return std::nullopt;
      char e = t_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // All four hex digits must be there before the loop reads them without further bounds
          // checks.
          if (i_ + 4 > t_.size()) return std::nullopt;
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = t_[i_++];
            int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            cp = cp * 16 + static_cast<uint32_t>(d);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            // Two-byte UTF-8: U+00E9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            // Three bytes are enough for the rest, since four hex digits end at U+FFFF: U+20AC
            // becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: return std::nullopt;
      }
    }
    // The input ended before the closing quote.
    return std::nullopt;
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

Key32 awareness_frame_key(AwarenessKeySource source, RootKeyView root) { return frame_key_for(source, root); }

// Reads one member per round and fills the frame as it goes; a failure returns only the error,
// never a half-filled frame.
Result<PresenceFrame, AwarenessOpenError> parse_presence_record(std::string_view text) {
  const auto malformed = std::unexpected(AwarenessOpenError::Malformed);
  // A key's position here is its case number in the switch and its slot in have. The order is that
  // of write_awareness_frame_canonical_json, so a new key changes the table, the switch, the
  // required slots and the writer together.
  static constexpr std::string_view kKeys[] = {"actor_id", "change", "cursor", "frame_type", "label",
                                               "note_id", "selection", "seq", "ts"};
  RecordReader r(text);
  if (!r.eat('{')) return malformed;
  PresenceFrame f;
  bool have[9] = {};
  int last = -1;
  for (bool first = true;; first = false) {
    if (r.eat('}')) {
      // An empty object is refused. A trailing comma fails further down, where a key string is
      // expected and '}' is found.
      if (first) return malformed;
      break;
    }
    if (!first && !r.eat(',')) return malformed;
    auto k = r.string();
    if (!k || !r.eat(':')) return malformed;
    int index = -1;
    for (int i = 0; i < 9; ++i)
      if (*k == kKeys[i]) index = i;
    // Unknown keys keep index -1, and last starts at -1, so they fail even as the first member.
    // After note_id (5), another note_id or a cursor (2) fails in the same way.
    if (index <= last) return malformed;  // unknown, repeated or out of order
    last = index;
    have[index] = true;
    auto id16 = [&](std::array<uint8_t, 16>& out) {
      auto s = r.string();
      if (!s) return false;
      auto b = base64_decode_strict(*s);
      // The length is checked before the copy into the fixed 16-byte id.
      if (!b || b->size() != 16) return false;
      std::memcpy(out.data(), b->data(), 16);
      return true;
    };
    switch (index) {
      case 0: if (!id16(f.actor_id)) return malformed; break;
      case 1: {
        auto s = r.string();
        auto b = s ? base64_decode_strict(*s) : std::nullopt;
        if (!b) return malformed;
        f.change = std::move(*b);
        break;
      }
      case 2: {
        auto v = r.number(UINT32_MAX);
        if (!v) return malformed;
        f.cursor = static_cast<uint32_t>(*v);
        break;
      }
      case 3: {
        auto s = r.string();
        // A failed read leaves s empty, which equals neither word and so ends as malformed.
        if (s == "join") f.frame_type = PresenceFrameType::Join;
        else if (s == "presence") f.frame_type = PresenceFrameType::Presence;
        else return malformed;
        break;
      }
      case 4: {
        auto s = r.string();
        if (!s) return malformed;
        f.label = std::move(*s);
        break;
      }
      case 5: if (!id16(f.note_id)) return malformed; break;
      case 6: {
        if (!r.eat('[')) return malformed;
        auto a = r.number(UINT32_MAX);
        if (!a || !r.eat(',')) return malformed;
        auto h = r.number(UINT32_MAX);
        if (!h || !r.eat(']')) return malformed;
        f.selection = std::pair{static_cast<uint32_t>(*a), static_cast<uint32_t>(*h)};
        break;
      }
      case 7: {
        auto v = r.number(UINT64_MAX);
        if (!v) return malformed;
        f.seq = *v;
        break;
      }
      case 8: {
        auto v = r.number(UINT64_MAX);
        if (!v) return malformed;
        f.ts = *v;
        break;
      }
    }
  }
  // Nothing may follow the object, and actor_id, frame_type, note_id and seq must be present. The
  // other five members are optional and stay unset when absent.
  if (!r.at_end() || !have[0] || !have[3] || !have[5] || !have[7]) return malformed;
  return f;
}

Result<PresenceFrame, AwarenessOpenError> open_awareness_frame(KeyView frame_key, const RoomId& expected_room,
                                                               const AwarenessAadContext& context, ByteView frame) {
  const auto rejected = std::unexpected(AwarenessOpenError::Rejected);
  // A frame needs at least the 41 header bytes; this must come first, as the next checks read up
  // to offset 40.
  if (frame.size() <= kAwarenessFrameHeaderBytes - 1) return rejected;
  // The version byte follows the room id (0 to 15) and the nonce (16 to 39).
  if (frame[40] != kAwarenessFrameVersion) return rejected;
  if (std::memcmp(frame.data(), expected_room.data(), expected_room.size()) != 0) return rejected;
  Nonce24 nonce;
  std::memcpy(nonce.data(), frame.data() + 16, nonce.size());
  // The epoch takes the place of the sequence argument in seal_awareness_frame. Vault id and epoch
  // must equal the identifier and sequence used there, or the open fails.
  const Bytes aad = awareness_frame_aad(Id16View(context.vault_id), context.group_key_epoch);
  auto plain = aead_open(frame_key, nonce, frame.subspan(kAwarenessFrameHeaderBytes), aad);
  if (!plain) return rejected;
  return parse_presence_record(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

// Unset optional members are left out rather than written as null, which the parser would refuse.
// The members must stay in this order for the parser to accept the text.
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

// The HMAC gives 32 bytes, of which the first 16 become the room id. The same source, root and
// identifier give the same room, so devices sharing them meet there.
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
  // Without a random nonce nothing is sealed.
  if (!secure_random(nonce)) return std::unexpected(AwarenessSealError::RandomUnavailable);
  const Bytes aad = awareness_frame_aad(aad_identifier, sequence);
  JsonBuffer text = write_awareness_frame_canonical_json(frame);
  const ByteView plaintext(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto sealed = aead_seal(frame_key, nonce, plaintext, aad);
  // Wiped before the result is checked, so the plaintext is cleared on failure too.
  secure_wipe(text.data(), text.size());
  if (!sealed) return std::unexpected(AwarenessSealError::SealFailed);
  Bytes out;
  out.reserve(kAwarenessFrameHeaderBytes + sealed->size());
  out.insert(out.end(), room_id.begin(), room_id.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  // Lands at offset 40, where open_awareness_frame looks for it.
  out.push_back(kAwarenessFrameVersion);
  out.insert(out.end(), sealed->begin(), sealed->end());
  secure_wipe(nonce.data(), nonce.size());
  return out;
}

// Returns the sealed frame, not the keys. The opener must pass this same identifier as the vault
// id of its context.
Result<Bytes, AwarenessSealError> derive_awareness_keys(AwarenessKeySource source, RootKeyView root,
                                                        Id16View identifier, std::optional<uint64_t> sequence,
                                                        const PresenceFrame& frame) {
  const RoomId room = awareness_room_id_for(source, root, identifier);
  const Key32 frame_key = frame_key_for(source, root);
  return seal_awareness_frame(frame_key.span(), room, identifier, sequence, frame);
}

}  // namespace zuvo
