// Tests of presence frames and their sealed form.
#include "protocol/presence_frame.h"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/aead.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

PresenceFrame minimal_frame() {
  PresenceFrame f;
  for (uint8_t i = 0; i < 16; ++i) {
    f.actor_id[i] = i;
    // 0xF0 + i is computed as int, so the cast narrows it back to a byte. The largest value is
    // 0xF0 + 15 = 0xFF, which still fits. The two ids share no byte value, so a writer that
    // swapped them would change the expected text.
    f.note_id[i] = static_cast<uint8_t>(0xF0 + i);
  }
  return f;
}

TEST(CanonicalPresenceFrame, RequiredFieldsOnly) {
  // Frame type and seq are written from their defaults, while unset optional fields leave no key
  // behind. The '/' and '+' in the note id pin the standard base64 alphabet, not the URL one.
  EXPECT_EQ(write_awareness_frame_canonical_json(minimal_frame()),
            "{\"actor_id\":\"AAECAwQFBgcICQoLDA0ODw==\",\"frame_type\":\"join\","
            "\"note_id\":\"8PHy8/T19vf4+fr7/P3+/w==\",\"seq\":0}");
}

TEST(CanonicalPresenceFrame, AllFieldsInKeyOrder) {
  PresenceFrame f = minimal_frame();
  f.frame_type = PresenceFrameType::Presence;
  // The largest 64-bit value must keep all its digits; a writer that went through a double would
  // round it.
  f.seq = 18446744073709551615ULL;
  // Zero here is a set value, so "ts" must appear. Being set decides whether a key is written, not
  // being non-zero.
  f.ts = 0;
  // The letter and the combining accent stay three bytes in the output; composing them would give
  // C3 A9 and change the text that gets sealed.
  f.label = "e\xCC\x81";  // not normalised
  f.cursor = 7;
  f.selection = std::pair<uint32_t, uint32_t>{0, 0};
  // Four bytes leave one over after "foo" (Zm9v), so 'b' becomes Yg== with two padding signs.
  f.change = Bytes{'f', 'o', 'o', 'b'};
  EXPECT_EQ(write_awareness_frame_canonical_json(f),
            "{\"actor_id\":\"AAECAwQFBgcICQoLDA0ODw==\",\"change\":\"Zm9vYg==\",\"cursor\":7,"
            "\"frame_type\":\"presence\",\"label\":\"e\xCC\x81\",\"note_id\":\"8PHy8/T19vf4+fr7/P3+/w==\","
            "\"selection\":[0,0],\"seq\":18446744073709551615,\"ts\":0}");
  f = minimal_frame();
  // An empty label and an empty change are still set, so both keys are written with empty strings.
  f.label = "";
  f.change = Bytes{};
  const auto text = write_awareness_frame_canonical_json(f);
  EXPECT_NE(text.find("\"label\":\"\""), std::string::npos);
  EXPECT_NE(text.find("\"change\":\"\""), std::string::npos);
}

TEST(CanonicalPresenceFrame, SealedFrameOpensWithTheDerivedKey) {
  std::array<uint8_t, 32> root{};
  root.fill(0x42);
  std::array<uint8_t, 16> identifier{};
  identifier.fill(0x07);
  const PresenceFrame frame = minimal_frame();
  for (auto source : {AwarenessKeySource::OwnerHeld, AwarenessKeySource::GroupTier}) {
    for (std::optional<uint64_t> seq : {std::optional<uint64_t>(), std::optional<uint64_t>(9)}) {
      // Sealing the same input twice separates the derived parts, which must repeat, from the
      // random part, which must not.
      auto a = derive_awareness_keys(source, root, identifier, seq, frame);
      auto b = derive_awareness_keys(source, root, identifier, seq, frame);
      ASSERT_TRUE(a && b);
      const std::string text = write_awareness_frame_canonical_json(frame);
      // Sealing adds 32 bytes to the text. This is an ASSERT because the checks below read at
      // fixed offsets.
      ASSERT_EQ(a->size(), kAwarenessFrameHeaderBytes + text.size() + 32);
      // Same room id in front, fresh nonces.
      EXPECT_TRUE(std::equal(a->begin(), a->begin() + 16, b->begin()));
      EXPECT_FALSE(std::equal(a->begin() + 16, a->begin() + 40, b->begin() + 16));
      EXPECT_EQ((*a)[40], 1);
      const RoomId room = awareness_room_id_for(source, root, identifier);
      EXPECT_TRUE(std::equal(room.begin(), room.end(), a->begin()));

      // The room id is the truncated HMAC under the room-identifier subkey.
      const Key32 room_key = source == AwarenessKeySource::OwnerHeld
                                 ? derive_subkey_v2(root, SubkeyLabel::AwarenessRoomId)
                                 : derive_subkey_v2_for(root, group_subkey::kAwarenessRoomId);
      const auto mac = hkdf_sha256_extract(room_key.view(), identifier);
      // The comparison runs over the length of room only, so it checks the leading bytes of the
      // longer HMAC.
      EXPECT_TRUE(std::equal(room.begin(), room.end(), mac.begin()));

      const Key32 frame_key = source == AwarenessKeySource::OwnerHeld
                                  ? derive_subkey_v2(root, SubkeyLabel::AwarenessFrame)
                                  : derive_subkey_v2_for(root, group_subkey::kAwarenessFrame);
      // Header layout: room id in bytes 0 to 15, nonce in 16 to 39, version in 40, and the sealed
      // text from 41 on.
      const NonceView nonce(a->data() + 16, 24);
      const ByteView sealed(a->data() + 41, a->size() - 41);
      auto opened = aead_open(frame_key.span(), nonce, sealed, awareness_frame_aad(identifier, seq));
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->text(), text);
      // Another sequence number in the AAD does not open.
      EXPECT_FALSE(aead_open(frame_key.span(), nonce, sealed, awareness_frame_aad(identifier, 10)));
    }
  }
  // Both tiers use the same labels, so the same root gives the same room.
  EXPECT_EQ(awareness_room_id_for(AwarenessKeySource::OwnerHeld, root, identifier),
            awareness_room_id_for(AwarenessKeySource::GroupTier, root, identifier));
}

TEST(CanonicalPresenceFrame, RandomFailureGivesNoFrame) {
  set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  std::array<uint8_t, 32> root{};
  std::array<uint8_t, 16> identifier{};
  auto r = derive_awareness_keys(AwarenessKeySource::OwnerHeld, root, identifier, std::nullopt, minimal_frame());
  // Reset the source before the assertions: a failing ASSERT returns from the test at once and
  // would leave the failing source installed for later tests.
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AwarenessSealError::RandomUnavailable);
}

}  // namespace
}  // namespace zuvo
