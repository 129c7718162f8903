// The registry of attachment references: replaces, readers and rebuilds.
#include "core/plugins/attachments/ref_registry.h"

#include <asio/use_awaitable.hpp>

#include "core/task.h"

namespace zuvo::attachments {

namespace {

// One note's set replaced, the registry's lock held: duplicates collapse,
// and an empty list removes the note.
void replace_refs(AttachmentRefRegistry& registry, const std::string& note_id, const std::vector<std::string>& ids) {
  std::set<std::string> set(ids.begin(), ids.end());
  if (set.empty()) registry.refs.erase(note_id);
  else registry.refs[note_id] = std::move(set);
}

}  // namespace

void apply_note_attachment_refs(AttachmentRefRegistry& registry, const std::string& note_id,
                                const std::vector<std::string>& attachment_ids) {
  std::lock_guard lock(registry.mutex);
  if (registry.rebuilds_running > 0) registry.replaced.insert(note_id);
  replace_refs(registry, note_id, attachment_ids);
}

std::unique_lock<std::mutex> read_attachment_refs(AttachmentRefRegistry& registry) {
  std::unique_lock lock(registry.mutex);
  registry.rebuilds_ended.wait(lock, [&] { return registry.rebuilds_running == 0; });
  return lock;
}

asio::awaitable<std::unique_lock<std::mutex>> read_attachment_refs_async(std::shared_ptr<AttachmentRefRegistry> registry) {
  for (;;) {
    {
      std::unique_lock lock(registry->mutex);
      if (registry->rebuilds_running == 0) co_return lock;
    }
    // Resumed on this coroutine's executor once the rebuilds have ended; a
    // rebuild begun meanwhile is waited for again. Named before the
    // co_await: GCC 12 destroys a capturing lambda written inside one twice.
    auto initiate = [registry](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      std::unique_lock lock(registry->mutex);
      if (registry->rebuilds_running == 0) {
        lock.unlock();
        task_detail::post_back(ex, std::move(handler));
        return;
      }
      registry->waiters.push_back([h = std::move(handler), ex]() mutable { task_detail::post_back(ex, std::move(h)); });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  }
}

AttachmentRefRebuild::AttachmentRefRebuild(std::shared_ptr<AttachmentRefRegistry> registry)
    : registry_(std::move(registry)) {
  std::lock_guard lock(registry_->mutex);
  if (registry_->rebuilds_running++ == 0) registry_->replaced.clear();
  era_ = registry_->era.load();
}

AttachmentRefRebuild::~AttachmentRefRebuild() {
  std::vector<std::move_only_function<void()>> waiters;
  {
    std::lock_guard lock(registry_->mutex);
    if (--registry_->rebuilds_running == 0) {
      registry_->replaced.clear();
      waiters.swap(registry_->waiters);
    }
  }
  registry_->rebuilds_ended.notify_all();
  for (auto& w : waiters) w();
}

bool AttachmentRefRebuild::current() const { return registry_->era.load() == era_; }

size_t AttachmentRefRebuild::apply(const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs) {
  size_t applied = 0;
  for (const auto& [note, ids] : pairs) {
    // One note's replace at a time under the lock, as the interface's.
    std::lock_guard lock(registry_->mutex);
    if (registry_->era.load() != era_) break;
    if (registry_->replaced.contains(note)) continue;
    replace_refs(*registry_, note, ids);
    ++applied;
  }
  return applied;
}

}  // namespace zuvo::attachments
