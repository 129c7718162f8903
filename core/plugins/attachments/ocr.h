// Text recognition in images. This build carries no recognition models:
// the engine in use answers "not available", and images keep the status
// "no text layer" in the text cache until an engine is installed.
#pragma once

#include <optional>
#include <string>

#include "protocol/secure.h"

namespace zuvo::attachments {

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  virtual bool available() const = 0;
  // The recognised lines joined with "\n"; none when nothing can be read.
  virtual std::optional<std::string> recognise(ByteView image) = 0;
};

class UnavailableOcr final : public OcrEngine {
 public:
  bool available() const override { return false; }
  std::optional<std::string> recognise(ByteView) override { return std::nullopt; }
};

}  // namespace zuvo::attachments
