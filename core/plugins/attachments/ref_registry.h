// The registry of attachment references the host keeps for the unlocked
// vault: filled by the interface's replaces and by the rebuild after an
// unlock, read by the reference commands and the OCR backlog.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zuvo::attachments {

// Which attachments each note of the unlocked vault embeds. The rebuild
// after an unlock runs on in the background once the unlock has answered;
// whoever asks the registry waits until it has ended, so no answer comes
// from a registry half filled.
struct AttachmentRefRegistry {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> refs;  // note id -> attachment ids
  std::condition_variable rebuilds_ended;
  size_t rebuilds_running = 0;
  // Moved on by each lock: a rebuild begun before it applies nothing.
  std::atomic<uint64_t> era{0};
  // Notes the interface replaced or removed while a rebuild ran: what it
  // tells is newer than what the rebuild read, so the rebuild leaves them.
  std::set<std::string> replaced;
  // Readers on an event loop, resumed when the last rebuild ends.
  std::vector<std::move_only_function<void()>> waiters;
};
// The interface's replace of one note's set (an empty list removes it).
void apply_note_attachment_refs(AttachmentRefRegistry& registry, const std::string& note_id,
                                const std::vector<std::string>& attachment_ids);
// The registry's lock, taken once no rebuild is running.
std::unique_lock<std::mutex> read_attachment_refs(AttachmentRefRegistry& registry);
// The registry's lock for a reader on an event loop, which must not block
// it waiting for a rebuild that may need that loop.
asio::awaitable<std::unique_lock<std::mutex>> read_attachment_refs_async(std::shared_ptr<AttachmentRefRegistry> registry);
// A rebuild under way: begun before its task starts, so that a reader
// asking right after the unlock waits for it; ended whatever way it ends.
class AttachmentRefRebuild {
 public:
  explicit AttachmentRefRebuild(std::shared_ptr<AttachmentRefRegistry> registry);
  ~AttachmentRefRebuild();
  AttachmentRefRebuild(const AttachmentRefRebuild&) = delete;
  AttachmentRefRebuild& operator=(const AttachmentRefRebuild&) = delete;
  // False once a lock came after the rebuild began.
  bool current() const;
  // The pairs the scan found, each note's set replaced unless the
  // interface replaced it meanwhile; nothing after a lock. Answers how many
  // were applied.
  size_t apply(const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs);

 private:
  std::shared_ptr<AttachmentRefRegistry> registry_;
  uint64_t era_;
};

}  // namespace zuvo::attachments
