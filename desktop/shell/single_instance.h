// One running instance per user: the first start holds a lock and listens on
// a Unix socket; a later start hands over its arguments and working folder
// and ends. The socket lives in $XDG_RUNTIME_DIR (else the application
// folder), mode 0600, and the listener accepts only peers of its own uid.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::desktop {

using SecondStartHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstanceGuard {
 public:
  enum class Role { Primary, Secondary, Unavailable };

  // Takes the lock, or forwards {args, cwd} to the running instance.
  static std::unique_ptr<SingleInstanceGuard> acquire(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& args,
                                                      SecondStartHandler handler);
  ~SingleInstanceGuard();
  Role role() const { return role_; }

 private:
  SingleInstanceGuard() = default;
  void listen_loop();
  bool wait_readable(int fd) const;

  Role role_ = Role::Unavailable;
  int lock_fd_ = -1;
  std::filesystem::path socket_path_;  // the primary's, removed as it ends
  int listen_fd_ = -1;
  int wake_read_ = -1;   // becomes readable when the guard is destroyed
  int wake_write_ = -1;
  SecondStartHandler handler_;
  std::thread listener_;
};

std::optional<std::filesystem::path> single_instance_folder();

}  // namespace zuvo::desktop
