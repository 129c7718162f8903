// fuzz-deps: zuvo_core
// A model's reply to the seed-memory job on arbitrary bytes: both readers
// and the repair request. Kept candidates are at most ten, none blank, and
// the repair request echoes a bounded part of the reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/plugins/local_inference/seed_job.h"

namespace li = zuvo::local_inference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  if (auto one = li::parse_phase_one(reply)) {
    const auto kept = li::seed_candidates(one->entries);
    if (kept.size() > li::kSeedCandidates) std::abort();
    for (const auto& k : kept)
      if (k.empty()) std::abort();
  }
  if (auto two = li::parse_phase_two(reply); two && li::seed_candidates(two->entries).size() > li::kSeedCandidates)
    std::abort();
  if (auto slice = li::extract_json_object(reply); slice && (slice->front() != '{' || slice->back() != '}'))
    std::abort();
  // 4000 scalars of at most four bytes each, around the fixed text.
  if (li::build_repair_prompt(reply).size() > 4 * li::kSeedRepairEcho + 400) std::abort();
  return 0;
}
