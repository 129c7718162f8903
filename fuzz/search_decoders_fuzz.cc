// fuzz-deps: zuvo_core
// The readers of stored and outside bytes in search and the vault indices:
// search snapshot and delta plaintexts, the indices payload, the apply
// command's JSON records, and the calendar's date and repeat readers. The
// first byte picks the reader. Nothing may crash; whatever decodes must
// encode and decode again to the same thing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/plugins/vault_indices/calendar_dates.h"
#include "core/plugins/vault_indices/indices_json.h"
#include "core/plugins/vault_indices/indices_persist.h"
#include "core/search/persist/search_snapshot.h"

namespace {

// Applying delta ops requires a detector. This one gives no language for any text, so the outcome
// does not depend on a language library.
class NoDetector final : public zuvo::search::LanguageDetector {
 public:
  std::optional<std::string> detect(std::string_view) const override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const zuvo::ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder is 0 to 5 and each value has its case, so no default is needed; a first byte of
  // 13 gives 1, the delta ops. Changing the divisor sends existing corpus inputs to other readers.
  switch (data[0] % 6) {
    case 0: {
      auto s = zuvo::search::decode_search_snapshot_plaintext(in);
      if (s) {
        const auto again = zuvo::search::encode_search_snapshot_plaintext(s->manifest, s->index);
        // Weaker than the checks on delta ops and indices below: the second decode has to succeed,
        // but its result is not compared with the first.
        if (!zuvo::search::decode_search_snapshot_plaintext(again.view())) std::abort();
        (void)zuvo::search::exact_pass(s->index, "a b");
      }
      break;
    }
    case 1: {
      auto ops = zuvo::search::decode_search_delta_ops(in);
      if (ops) {
        const auto again = zuvo::search::encode_search_delta_ops(*ops);
        // Both sides are optionals, so a second decode that fails is unequal to ops and aborts as
        // well.
        if (zuvo::search::decode_search_delta_ops(again.view()) != ops) std::abort();
        // The ops are applied to an empty index and manifest, so they must cope with finding
        // nothing there from earlier ops.
        zuvo::search::SearchIndex index;
        zuvo::search::Manifest manifest;
        zuvo::search::apply_search_delta_ops(index, manifest, *ops, NoDetector());
      }
      break;
    }
    case 2: {
      auto p = zuvo::vault_indices::decode_indices_payload_plaintext(in);
      if (p) {
        const auto again = zuvo::vault_indices::encode_indices_payload_plaintext(p->nonces, p->notes);
        auto q = zuvo::vault_indices::decode_indices_payload_plaintext(again.view());
        if (!q || q->notes != p->notes || q->nonces != p->nonces) std::abort();
      }
      break;
    }
    case 3: {
      // With exceptions turned off, malformed JSON comes back as a discarded value, which is
      // tested before use.
      auto args = nlohmann::json::parse(text, nullptr, false);
      if (!args.is_discarded()) {
        // A new state for each input keeps runs independent. The result of applying is ignored, so
        // the tag tree is built even from a state whose records were refused.
        zuvo::vault_indices::VaultIndicesState state;
        (void)zuvo::vault_indices::vault_indices_apply(state, true, args);
        (void)zuvo::vault_indices::build_tag_tree(state, std::string("a"));
      }
      break;
    }
    case 4: {
      (void)zuvo::vault_indices::parse_calendar_date(text);
      // The start day is fixed, so the next occurrence depends on the parsed rule alone.
      if (auto rule = zuvo::vault_indices::parse_repeat_rule(text))
        (void)zuvo::vault_indices::next_occurrence_day(*rule, 19'000);
      (void)zuvo::vault_indices::parse_skip_list(text);
      (void)zuvo::vault_indices::parse_override_list(text);
      (void)zuvo::vault_indices::is_valid_calendar_name(text);
      break;
    }
    case 5: {
      (void)zuvo::search::query_term_groups(text);
      zuvo::search::DocTermCounts counts;
      zuvo::search::add_token_terms(counts, zuvo::search::tokenize_search_text(text), false,
                                    zuvo::search::StemLanguage::Turkish, true);
      break;
    }
  }
  return 0;
}
