// One entry of a remote provider's model list: {"id", "architecture"}, or
// the positional form [id, architecture]. Unknown members are ignored; "id"
// or "architecture" given twice is an error; absent ones take their defaults.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/json_reader.h"

namespace zuvo {

struct OpenRouterArchitecture {
  std::optional<std::vector<std::string>> input_modalities;
  std::optional<std::vector<std::string>> output_modalities;
  std::optional<std::string> modality;
  bool operator==(const OpenRouterArchitecture&) const = default;
};

struct OpenRouterModel {
  std::string id;  // "" when absent
  std::optional<OpenRouterArchitecture> architecture;
  bool operator==(const OpenRouterModel&) const = default;
};

// Reads the value at the reader's position.
Result<OpenRouterArchitecture, JsonReadError> read_open_router_architecture(JsonReader& reader);
Result<OpenRouterModel, JsonReadError> read_open_router_model(JsonReader& reader);

}  // namespace zuvo
