// The fixed catalogue of the thirteen tools (tool_catalogue.json, compiled
// in): names, descriptions and schemas, the same for every client.
#pragma once

#include <string_view>

#include "mcp/json.h"

namespace zuvo::mcp {

// The descriptors in catalogue order, read once from the compiled-in text.
const JsonArray& tool_catalogue();

// The compiled-in text of tool_catalogue.json.
extern const std::string_view kToolCatalogueText;

}  // namespace zuvo::mcp
