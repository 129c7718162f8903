// The OCR backlog: one background pass, started when the search index of a
// newly unlocked vault has been hydrated, that extracts the text of the
// image and PDF attachments that have none cached yet (with OCR allowed),
// stores it, refreshes the search entries of the notes that embed each one
// and reports "ocr-backlog-progress" {remaining, done}. The pass ends when
// the vault it started on is no longer the active one.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "desktop/host/app.h"
#include "desktop/runtime/handles.h"

namespace zuvo::desktop {

asio::awaitable<void> ocr_backlog_task(App& app);

// Replaces the attachment search documents of every note that embeds
// `attachment` with the texts cached now (after an OCR or a transcript).
asio::awaitable<void> refresh_transcript_search_docs(App& app, UnlockHandles& handles, const std::string& attachment);

}  // namespace zuvo::desktop
