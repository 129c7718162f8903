// Queue file errors.
#include "core/plugins/sync/state/queue_files.h"

namespace zuvo::sync {

// Turns a queue error into text, keeping the I/O failure's kind, as in Io(...).
std::string queue_error_name(const QueueError& e) {
  if (const auto* io = std::get_if<IoFailureKind>(&e)) return "Io(" + std::string(io_failure_kind_name(*io)) + ")";
  return "Undecodable";
}

}  // namespace zuvo::sync
