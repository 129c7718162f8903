// The messages of the clipper socket: JSON objects with a "type".
//
//   {"type":"pair","extensionId":id}
//       -> {"type":"paired","token":t}
//   {"type":"clip","extensionId":id,"token":t,"url":u,"title":s,"markdown":m[,"folder":f]}
//       -> {"type":"clipped","note_id":n}
//
// Every refusal is {"type":"error","error":code}; codes: "not_json",
// "missing_member", "unknown_type", "empty_frame", "oversized",
// "invalid_folder", "locked", "not_paired", "busy", "rejected", "declined",
// "timeout", "token_mismatch", "note_failed", "unavailable".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// How long a pending dispatch waits for the interface.
inline constexpr std::chrono::seconds kDispatchTimeout{120};

std::string clipper_error_reply(std::string_view code);
// Answers one request payload; may wait for the user (up to the timeout).
std::string handle_clipper_message(App& app, std::string_view payload);

// A clip's folder: a note folder ("Inbox/Web"), never a file path.
bool valid_clip_folder(std::string_view folder);

}  // namespace zuvo::desktop
