// What a scan kept for the last few folders or files it read, by path: the
// newest first, the oldest dropped past the limit. Safe across threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zuvo {

template <typename T, size_t Limit>
class RecentByPath {
 public:
  // A copy of what is kept for `path`.
  std::optional<T> find(const std::string& path) {
    std::lock_guard l(mu_);
    for (const auto& [p, value] : kept_)
      if (p == path) return value;
    return std::nullopt;
  }
  void put(const std::string& path, T value) {
    std::lock_guard l(mu_);
    std::erase_if(kept_, [&](const auto& k) { return k.first == path; });
    kept_.insert(kept_.begin(), {path, std::move(value)});
    if (kept_.size() > Limit) kept_.pop_back();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, T>> kept_;
};

}  // namespace zuvo
