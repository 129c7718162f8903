/*
 * Loads shared modules and looks up their entries; open_program_module finds the executable's
 * folder and leaves the loading to open_module_at.
 */
#include "core/program_module.h"

#include <dlfcn.h>

namespace zuvo {

Result<ProgramModule, std::string> open_module_at(const std::filesystem::path& path) {
  // RTLD_NOW resolves undefined functions here, so a missing one fails the open, not a later call.
  if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return ProgramModule{h, path};
  const char* why = ::dlerror();
  return std::unexpected(why ? std::string(why) : "cannot open " + path.string());
}

Result<ProgramModule, std::string> open_program_module(std::string_view file_name) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(std::string("the program's own path is unknown"));
  return open_module_at(exe.parent_path() / file_name);
}

void* module_entry(const ProgramModule& module, const char* name) { return ::dlsym(module.handle, name); }

}  // namespace zuvo
