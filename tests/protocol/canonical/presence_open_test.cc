// Opening awareness frames and the strict reader of the presence record.
#include <gtest/gtest.h>

#include "protocol/presence_frame.h"

namespace zuvo {
namespace {

// The ids are the decoded form of those in kMinimal, and the reader test compares the two for
// equality, so change both together.
PresenceFrame frame_of() {
  PresenceFrame f;
  for (uint8_t i = 0; i < 16; ++i) {
    f.actor_id[i] = i;
    f.note_id[i] = static_cast<uint8_t>(0xF0 + i);
  }
  return f;
}

constexpr std::string_view kMinimal =
    R"({"actor_id":"AAECAwQFBgcICQoLDA0ODw==","frame_type":"join","note_id":"8PHy8/T19vf4+fr7/P3+/w==","seq":0})";

TEST(CanonicalPresenceRecord, ReadsWhatTheWriterWrites) {
  auto min = parse_presence_record(kMinimal);
  ASSERT_TRUE(min);
  EXPECT_EQ(*min, frame_of());
  PresenceFrame full = frame_of();
  full.frame_type = PresenceFrameType::Presence;
  // seq and cursor take the largest values their types hold. The refusal test below uses the next
  // number up for each.
  full.seq = UINT64_MAX;
  full.ts = 5;
  // The quote, the backslash and the control byte cannot stand bare in a JSON string, so they
  // exercise the writer's escaping and the reader's undoing of it.
  full.label = "Zoë \"quoted\" \\ \x01";
  full.cursor = UINT32_MAX;
  full.selection = std::pair<uint32_t, uint32_t>{3, 9};
  // Five bytes encode with one padding sign, a case the 16-byte ids, with two, do not reach.
  full.change = Bytes{1, 2, 3, 4, 5};
  auto text = write_awareness_frame_canonical_json(full);
  auto back = parse_presence_record(std::string_view(text.data(), text.size()));
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, full);
  auto escaped = parse_presence_record(
      R"({"actor_id":"AAECAwQFBgcICQoLDA0ODw==","frame_type":"presence","label":"\u00e9\/\n","note_id":"8PHy8/T19vf4+fr7/P3+/w==","seq":1})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped->label, "\xC3\xA9/\n");
}

TEST(CanonicalPresenceRecord, RefusesEveryOtherForm) {
  // Valid members shared by the cases, so that most inputs differ from a good record in one point
  // only.
  const std::string a = R"("actor_id":"AAECAwQFBgcICQoLDA0ODw==")", n = R"("note_id":"8PHy8/T19vf4+fr7/P3+/w==")";
  for (std::string bad : {
           "{" + a + R"(,"frame_type":"join","seq":0,)" + n + "}",         // seq before note_id
           "{" + a + R"(,"frame_type": "join",)" + n + R"(,"seq":0})",      // white space
           "{" + a + R"(,"frame_type":"leave",)" + n + R"(,"seq":0})",      // another frame type
           "{" + a + R"(,"frame_type":"join",)" + n + R"(,"seq":0,"zz":1})",  // unknown key
           "{" + a + "," + a + R"(,"frame_type":"join",)" + n + R"(,"seq":0})",  // repeated key
           "{" + a + R"(,"frame_type":"join",)" + n + R"(,"seq":0} )",      // trailing byte
           "{" + a + R"(,"frame_type":"join",)" + n + "}",                  // no seq
           R"({"actor_id":"AAECAwQFBgcICQoLDA0O","frame_type":"join",)" + n + R"(,"seq":0})",  // 15 bytes
           R"({"actor_id":"AAECAwQFBgcICQoLDA0ODxA=","frame_type":"join",)" + n + R"(,"seq":0})",  // 17
           R"({"actor_id":"AAECAwQFBgcICQoLDA0ODw","frame_type":"join",)" + n + R"(,"seq":0})",  // no padding
           R"({"actor_id":"AAECAwQFBgcICQoLDA0ODx==","frame_type":"join",)" + n + R"(,"seq":0})",  // trailing bits
           "{" + a + R"(,"cursor":4294967296,"frame_type":"join",)" + n + R"(,"seq":0})",
           "{" + a + R"(,"frame_type":"join",)" + n + R"(,"seq":18446744073709551616})",
           "{" + a + R"(,"frame_type":"join",)" + n + R"(,"seq":-1})",
           "{" + a + R"(,"frame_type":"join","label":"\ud800",)" + n + R"(,"seq":0})",
           "{" + a + R"(,"frame_type":"join","label":"raw)" + std::string("\x01") + R"(",)" + n + R"(,"seq":0})",
           "{" + a + R"(,"frame_type":"join","label":"\xff",)" + n + R"(,"seq":0})",
           "{" + a + R"(,"frame_type":"join",)" + n + R"(,"selection":[1],"seq":0})",
           std::string("{}"), std::string(""), std::string("[]")}) {
    auto r = parse_presence_record(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), AwarenessOpenError::Malformed) << bad;
  }
  // The counterpart to the cases above: the same members with the largest seq are accepted, so
  // 18446744073709551616 is refused for its size and not for its surroundings.
  EXPECT_TRUE(parse_presence_record("{" + a + R"(,"frame_type":"join",)" + n + R"(,"seq":18446744073709551615})"));
}

TEST(CanonicalPresenceRecord, OpeningChecksLengthVersionRoomAndContext) {
  std::array<uint8_t, 32> root{};
  root.fill(0x42);
  // Two different ids, because the note selects the room while the vault goes into the
  // authenticated context.
  std::array<uint8_t, 16> note{}, vault{};
  note.fill(7);
  vault.fill(9);
  const RoomId room = awareness_room_id_for(AwarenessKeySource::OwnerHeld, root, note);
  const Key32 key = awareness_frame_key(AwarenessKeySource::OwnerHeld, root);
  for (std::optional<uint64_t> epoch : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
    AwarenessAadContext ctx{vault, epoch};
    auto sealed = seal_awareness_frame(key.span(), room, vault, epoch, frame_of());
    ASSERT_TRUE(sealed);
    auto opened = open_awareness_frame(key.span(), room, ctx, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, frame_of());
    // The other context (with or without the epoch) does not open it.
    AwarenessAadContext other{vault, epoch ? std::nullopt : std::optional<uint64_t>(3)};
    EXPECT_EQ(open_awareness_frame(key.span(), room, other, *sealed).error(), AwarenessOpenError::Rejected);
    // Change a copy, since the room check below needs the sealed frame intact. Index 40 follows 16
    // bytes of room id and 24 of nonce.
    Bytes v2 = *sealed;
    v2[40] = 2;
    EXPECT_EQ(open_awareness_frame(key.span(), room, ctx, v2).error(), AwarenessOpenError::Rejected);
    RoomId elsewhere = room;
    // One flipped bit in the expected room is enough: key, context and frame are all still right,
    // yet the frame must not open.
    elsewhere[0] ^= 1;
    EXPECT_EQ(open_awareness_frame(key.span(), elsewhere, ctx, *sealed).error(), AwarenessOpenError::Rejected);
  }
  AwarenessAadContext ctx{vault, std::nullopt};
  // The right room followed by 24 filler bytes ends one byte before the version, so the length has
  // to be checked before index 40 is read.
  Bytes forty(room.begin(), room.end());
  forty.resize(40);
  EXPECT_EQ(open_awareness_frame(key.span(), room, ctx, forty).error(), AwarenessOpenError::Rejected);
  // The added 1 is the version that sealed frames carry, and nothing follows it. The result is the
  // same Rejected as for a short frame, so callers cannot tell the causes apart.
  forty.push_back(1);  // 41 bytes: reaches authentication, which fails
  EXPECT_EQ(open_awareness_frame(key.span(), room, ctx, forty).error(), AwarenessOpenError::Rejected);
}

}  // namespace
}  // namespace zuvo
