// Modules that ship beside the programs (the document, OCR and audio
// modules, the PDF stamper), opened on first use so that their libraries do
// not load at every start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace zuvo {

struct ProgramModule {
  void* handle = nullptr;
  std::filesystem::path path;
};

// Opens `path` by its full path only: no search of the library path or the
// working folder. The module stays open for the life of the process. The
// failure is the loader's message.
Result<ProgramModule, std::string> open_module_at(const std::filesystem::path& path);

// The module named `file_name` in the running program's own folder.
Result<ProgramModule, std::string> open_program_module(std::string_view file_name);

// The entry `name` of an open module, or null.
void* module_entry(const ProgramModule& module, const char* name);

}  // namespace zuvo
