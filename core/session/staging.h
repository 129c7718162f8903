// Staged deletion of import copies: only a folder the program staged itself,
// directly inside an "import-staging" folder under the application folder or
// a vault folder in it, is ever removed.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace zuvo {

class ImportStaging {
 public:
  void set_application_dir(std::filesystem::path dir);
  std::optional<std::filesystem::path> application_dir() const;
  // Removes `folder` when it is such a staged copy; errors are ignored.
  void discard(const std::string& folder) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> app_dir_;
};

}  // namespace zuvo
