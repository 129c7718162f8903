#include "mcp/catalogue.h"

#include <cstdlib>

namespace zuvo::mcp {

const JsonArray& tool_catalogue() {
  static const JsonArray catalogue = [] {
    auto parsed = parse_json(kToolCatalogueText);
    // The text is compiled in and checked by the tests; a build that broke
    // it must not serve a partial list.
    if (!parsed || !parsed->as_array()) std::abort();
    return *parsed->as_array();
  }();
  return catalogue;
}

}  // namespace zuvo::mcp
