// The transcription commands: `transcribe` turns a sealed WAV attachment of
// the active vault into text with the in-process engine, sending each
// window's text as it comes, stores the transcript sealed in the vault's
// extracted-text cache and refreshes the search documents of the notes
// that embed the recording; `read_transcript` answers a stored transcript.
//
// The active vault's folder and keys are read together under one guard, so
// the attachment is never read with another vault's key, and the
// preferences read before must be that vault's. The in-process
// engine transcribes even when the loopback server is the active local
// slot: it serves the whole transcription role. A stop through chat_stop or
// a lock ends decoding after the current window; the text so far is stored
// and answered. Decrypted audio, samples and cache keys are wiped when done.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/plugins/attachments/scheme_core.h"
#include "core/plugins/local_inference/commands.h"
#include "core/session/slots.h"

namespace zuvo::local_inference {

// What the commands read of the host.
struct TranscriptionSources {
  // `transcription_enabled` of the active vault's preferences, with that
  // vault's id; none when they cannot be read.
  std::function<asio::awaitable<std::optional<std::pair<VaultId, bool>>>()> enabled;
  // The active vault read whole, with its folder.
  std::function<Result<ActiveVault, ActiveVaultError>()> active;
  // The search documents of the notes embedding the attachment, then the
  // index's persist.
  std::function<asio::awaitable<void>(std::string)> refresh_search;
};

// One decoded segment's text, for the interface.
using SegmentOut = std::function<void(std::string_view)>;

asio::awaitable<Answer<std::string>> transcribe(const LocalInferenceContext& ctx, const TranscriptionSources& sources,
                                                std::string attachment_id, SegmentOut on_segment);
asio::awaitable<Answer<std::optional<std::string>>> read_transcript(const TranscriptionSources& sources,
                                                                    std::string attachment_id);

// The blocking work of `transcribe`: read and decode the attachment, run the
// engine, store what it answered. `digest` names the model for the stored
// entry.
using ModelDigestSource = std::function<std::optional<std::array<uint8_t, 32>>()>;
Answer<std::string> transcription_job(const Path& vault_root, const attachments::UnlockedKeySet& keys,
                                      std::string_view attachment_id, inference::InferenceEngine& engine,
                                      const SegmentOut& on_segment, const inference::CancelProbe& cancelled,
                                      const ModelDigestSource& digest);
std::optional<std::string> read_transcript_job(const Path& vault_root, const KeyTier& tier,
                                               std::string_view attachment_id);

}  // namespace zuvo::local_inference
