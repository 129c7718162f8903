// fuzz-deps: zuvo_ml_text
// tokenizer.json on arbitrary bytes: loading fails or gives a tokenizer whose
// ids for a few texts, markers split or not, are in range and decode.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ml/text/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo::ml::text;
  auto tok = Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tok) {
    if (tok.error().message.empty()) std::abort();
    return 0;
  }
  for (std::string_view text : {"Hello <|im_start|>user\n\xE6\x9D\xB1 \xF0\x9F\x99\x82 123  x", "", " e\xCC\x81"}) {
    for (bool split : {false, true}) {
      tok->set_split_special(split);
      auto ids = tok->encode(text, true);
      if (!ids) continue;
      for (uint32_t id : *ids)
        if (id >= tok->vocab_size()) std::abort();
      if (!tok->decode(*ids, split)) std::abort();
    }
  }
  return 0;
}
