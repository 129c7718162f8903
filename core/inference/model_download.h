// Model downloads: the table of downloadable models, the transfer of one
// file from the model download host over HTTPS (routed by the Tor gate,
// failing closed), the cancel registry, the download job and the install
// from the staging folder "models/.staging/<download id>".
//
// The table's one row, "tag", takes its host and digests from build
// settings; a build without them has an empty table, and every download
// answers unknown_artifact. Installs are serialised in the process: two at
// once would share the "<install folder>.old-<pid>" backup. A crash during
// an install leaves the old folder, the new one, or the backup that the
// next install of that folder puts back first.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/inference/model_store.h"

namespace zuvo::inference {

inline constexpr uint64_t kModelFileCap = 1073741824;
inline constexpr std::string_view kDownloadLogTarget = "zuvo_desktop_lib::plugins::local_inference::download";
inline constexpr std::string_view kDownloadProgressEvent = "local-inference://model-download-progress";

struct DownloadFile {
  std::string name;
  std::string sha256;  // 64 hex digits
};

struct DownloadableModel {
  std::string id, remote_folder, install_folder;
  std::vector<DownloadFile> files;
  uint64_t expected_bytes = 0;
  ModelRole role = ModelRole::Tag;
};

// The rows of this build, and the host they come from.
const std::vector<DownloadableModel>& downloadable_models();
const DownloadableModel* find_downloadable_model(std::string_view id);
const std::string& model_download_host();

struct ModelDownloadError {
  enum class Kind : uint8_t { BadRequest, Network, Tls, HttpStatus, TooLarge, Cancelled, Io };
  Kind kind = Kind::Network;
  uint16_t status = 0;  // HttpStatus
  bool operator==(const ModelDownloadError&) const = default;
};
// {"kind":"http_status","detail":404}, {"kind":"network"}, ...
std::string model_download_error_json(const ModelDownloadError& e);

// Where the body goes: the staged file, a count carried across the files of
// one download, reported never above `expected_total`.
struct ModelDownloadSink {
  int fd = -1;
  uint64_t written = 0;
  uint64_t expected_total = 0;
  std::function<void(uint64_t)> progress;
  Result<void, IoError> write(const uint8_t* data, size_t n);
};

using CancelCheck = std::function<bool()>;

// One file's body into `sink`; answers the body bytes written.
Result<uint64_t, ModelDownloadError> download_model_file(std::string_view host, uint16_t port, std::string_view path,
                                                        ModelDownloadSink& sink, uint64_t max_size,
                                                        const CancelCheck& cancelled);

class DownloadCancelRegistry;

// Holds the id registered; dropping it removes the id, whichever flag the
// registry holds for it now.
class DownloadRegistration {
 public:
  DownloadRegistration(std::shared_ptr<DownloadCancelRegistry> registry, std::string id,
                       std::shared_ptr<std::atomic<bool>> flag);
  ~DownloadRegistration();
  DownloadRegistration(const DownloadRegistration&) = delete;
  DownloadRegistration& operator=(const DownloadRegistration&) = delete;
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  std::shared_ptr<DownloadCancelRegistry> registry_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

class DownloadCancelRegistry : public std::enable_shared_from_this<DownloadCancelRegistry> {
 public:
  // A repeated id replaces the earlier flag.
  std::unique_ptr<DownloadRegistration> register_download(const std::string& id);
  bool cancel_download(const std::string& id);
  void remove(const std::string& id);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
};

struct ModelDownloadCommandError {
  enum class Kind : uint8_t { UnknownArtifact, Download, Store };
  Kind kind = Kind::Store;
  ModelDownloadError download;
  ModelStoreError store;
  static ModelDownloadCommandError of_store(ModelStoreError e) { return {Kind::Store, {}, e}; }
  static ModelDownloadCommandError of_download(ModelDownloadError e) { return {Kind::Download, e, {}}; }
};
std::string model_download_command_error_json(const ModelDownloadCommandError& e);

Result<std::filesystem::path, ModelStoreError> install_staged_model(const ModelStore& store, ModelRole role,
                                                                    const std::filesystem::path& staging,
                                                                    std::string_view install_folder,
                                                                    const std::vector<DownloadFile>& files);

// The blocking job: every file into the staging folder, then the install.
Result<std::filesystem::path, ModelDownloadCommandError> run_model_download(
    const ModelStore& store, const DownloadableModel& row, const std::string& download_id, const CancelCheck& cancelled,
    const std::function<void(uint64_t)>& progress);

}  // namespace zuvo::inference
