// fuzz-deps: zuvo_core
// The person profile: the sealed "ZUY5" opener, the record's decoder and
// the payload codecs its merge uses. First byte: which one. A record that
// decodes must encode to text that decodes to the same record, and sealed
// again it must open to that text; two records that decode merge without
// fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/plugins/person_ai/state.h"
#include "core/plugins/sync/person/person_ai_sync.h"
#include "core/plugins/sync/person/profile_codecs.h"
#include "protocol/person_profile_blob.h"

using namespace zuvo;

namespace {

// Aggregate initialisation sets the unnamed tail to zero: eight bytes are given here and the other
// 24 are 0. The key, profile and vault ids are constants, so an input gives the same result on
// each run.
const std::array<uint8_t, 32> kKey{3, 1, 4, 1, 5, 9, 2, 6};
const std::array<uint8_t, 16> kProfile{2, 7, 1, 8};
const std::array<uint8_t, 16> kVault{1, 4, 1, 4};

// Two round trips in a row: text to record to text, then that text through sealing and opening.
// The check starts from the re-encoded text, not the input, since the input may spell the same
// record differently.
void record(std::string_view text) {
  auto state = person_ai::decode_person_ai_state(text);
  if (!state) return;
  const std::string encoded = person_ai::encode_person_ai_state(*state);
  auto again = person_ai::decode_person_ai_state(encoded);
  if (!again || !(*again == *state)) std::abort();
  const Key32 key{std::span<const uint8_t, 32>(kKey)};
  ByteView plain(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  auto sealed = seal_person_profile_blob(key.span(), kProfile, kVault, plain);
  if (!sealed) return;  // over the cap
  auto opened = open_person_profile_blob(key.span(), kProfile, kVault, *sealed);
  // The sizes are compared first because std::equal takes its length from the plaintext alone and
  // would read past a shorter opened buffer.
  if (!opened || opened->view().size() != plain.size() ||
      !std::equal(plain.begin(), plain.end(), opened->view().begin()))
    std::abort();
}

void payloads(ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  (void)sync::decode_personality_hex(std::string(text));
  (void)sync::parse_chats_catalog_json(bytes);
  (void)sync::parse_conversation_id(text);
  if (auto conversation = sync::decode_conversation_value(bytes)) {
    // Only the turns and the title source are passed on, so equal turn_ids afterwards show that
    // the ids survive being written with the turns. The replace handler matters: with the default
    // one, dump throws on invalid UTF-8, and that exception would end the run.
    const std::string again = sync::encode_conversation_value(conversation->turns, conversation->title_derived_from)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto decoded = sync::decode_conversation_value(
        ByteView(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
    if (!decoded || decoded->turn_ids != conversation->turn_ids) std::abort();
  }
}

void merge(std::string_view text) {
  // The first newline separates the two records, so the local one cannot contain a raw newline:
  // "A\nB\nC" gives "A" as local and "B\nC" as remote.
  const size_t cut = text.find('\n');
  if (cut == std::string_view::npos) return;
  auto local = person_ai::decode_person_ai_state(text.substr(0, cut));
  auto remote = person_ai::decode_person_ai_state(text.substr(cut + 1));
  if (!local || !remote) return;
  const Key32 key{std::span<const uint8_t, 32>(kKey)};
  auto merged = sync::merge_person_profile(*local, *remote, true, key.span(), kVault);
  if (merged && merged->v != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 would wrap round to a huge length.
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0: record(text); break;
    case 1: {
      const Key32 key{std::span<const uint8_t, 32>(kKey)};
      (void)open_person_profile_blob(key.span(), kProfile, kVault, rest);
      break;
    }
    case 2: payloads(rest); break;
    default: merge(text); break;
  }
  return 0;
}
