// The "pdf-export" plug-in: a note the interface rendered to HTML becomes a
// PDF file. The HTML is staged in the one export session, a hidden window
// ("pdf-export") lays it out and tells it is ready, the web view prints it to
// "<target>.capture-tmp" (WindowLayer::print_to_pdf), the footer is stamped
// in (footer.h) and the file published atomically at the target. One export
// at a time; a vault lock ends one that still waits for its page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/host/app.h"
#include "format/vault_io.h"
#include "protocol/result.h"

namespace zuvo::desktop::pdf_export {

namespace fs = std::filesystem;

inline constexpr std::string_view kWindowLabel = "pdf-export";
inline constexpr std::string_view kPage = "pdf-export.html";
inline constexpr std::string_view kLogTarget = "zuvo_desktop_lib::plugins::pdf_export::commands";

enum class PdfExportErrorKind {
  ExportInProgress,
  InvalidDestination,
  TargetAlreadyExists,
  WindowCreateFailed,
  RenderTimeout,
  PayloadMissing,
  CaptureFailed,
  Io,
  JoinFailure,
};
enum class CaptureFailureKind { Dispatch, ChannelClosed, Timeout, NativePrintFailed, OutputMissing, Unsupported };

struct PdfExportError {
  PdfExportErrorKind kind = PdfExportErrorKind::Io;
  CaptureFailureKind capture = CaptureFailureKind::OutputMissing;  // with CaptureFailed
  IoFailureKind io = IoFailureKind::Other;                         // with Io
  bool operator==(const PdfExportError&) const = default;
};
std::string_view error_kind_name(PdfExportErrorKind kind);
std::string_view capture_failure_name(CaptureFailureKind kind);
Json pdf_export_error_json(const PdfExportError& error);

enum class SessionPhase { Idle, AwaitingReady, Ready, Cancelled };

struct StagedPayload {
  std::string html;
  std::optional<std::string> title;
};

// The process-wide export session. Every operation holds the lock for its
// body only; released texts are wiped.
class PdfExportState {
 public:
  ~PdfExportState();
  // Idle: stages the texts. Otherwise wipes them and refuses.
  Result<void, PdfExportError> stage_export(std::string html, std::optional<std::string> title);
  // AwaitingReady becomes Ready; false in every other phase.
  bool signal_ready();
  // Drops the payload; AwaitingReady or Ready becomes Cancelled.
  void cancel_export();
  // Drops the payload; Idle.
  void clear_export();
  std::optional<StagedPayload> staged_payload() const;
  std::optional<std::string> staged_title() const;
  SessionPhase phase() const;

  enum class WaitOutcome { Ready, Cancelled, TimedOut };
  WaitOutcome wait_ready(std::chrono::steady_clock::time_point deadline);
  // Whether an export is waiting for its page right now.
  bool waiting() const;

  // How long the page and the print may take.
  std::chrono::milliseconds ready_timeout{30'000};
  std::chrono::milliseconds capture_timeout{30'000};

 private:
  void drop_payload();  // lock held
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<StagedPayload> payload_;
  SessionPhase phase_ = SessionPhase::Idle;
  bool waiting_ = false;
};

// "<target file name>.capture-tmp" beside the target.
fs::path capture_path_for(const fs::path& target);

// Reads the capture, stamps the footer (publishing unstamped when that
// fails), writes the target atomically and removes the capture.
Result<void, PdfExportError> finalize_pdf_export(const fs::path& capture, const fs::path& target,
                                                 const std::optional<std::string>& title, bool overwrite);

}  // namespace zuvo::desktop::pdf_export

namespace zuvo::desktop {
Dispatcher pdf_export_dispatcher();
// The names of its commands (for the catalogue).
std::vector<std::string_view> pdf_export_command_names();
SetupStep pdf_export_setup();
}  // namespace zuvo::desktop
