// ASCII case folding.
#include "protocol/ascii.h"

namespace zuvo {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace zuvo
