// The byte-level BPE tokenizer of a "tokenizer.json" file: added tokens,
// the NFC normaliser (ICU), Split and ByteLevel pre-tokenizers (patterns on
// Oniguruma), the BPE model, ByteLevel or template post-processing and the
// ByteLevel decoder.
//
//   auto tok = ml::text::Tokenizer::from_file(dir / "tokenizer.json");
//   tok->set_split_special(true);       // "<|im_end|>" in user text stays text
//   auto ids = tok->encode(text, /*add_special=*/false);
//   auto text = tok->decode(*ids, /*skip_special=*/true);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ml/result.h"

namespace zuvo::ml::text {

class Tokenizer {
 public:
  static Result<Tokenizer> from_json(std::string_view json);
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // On: special added tokens in the text are not recognised, only encoded
  // as their characters.
  void set_split_special(bool on) { split_special_ = on; }
  bool split_special() const { return split_special_; }

  // `add_special`: the post-processor's additions (none for ByteLevel).
  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special) const;
  Result<std::string> decode(const std::vector<uint32_t>& ids, bool skip_special) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  size_t vocab_size() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool split_special_ = false;
};

}  // namespace zuvo::ml::text
