/*
 * Removes chat-template markers by passing over the text until a pass changes nothing, with a
 * working copy replaced and wiped at each step.
 */
#include "core/inference/prompt_text.h"

#include <array>

#include "protocol/secure.h"
#include "protocol/wipe.h"

namespace zuvo::inference {
namespace {

constexpr std::array<std::string_view, 3> kChatMarkers = {
    "<|im_start|>", "<|im_end|>", "<|endoftext|>"};

std::string remove_all(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(marker); at != std::string_view::npos;
       at = text.find(marker, from)) {
    out.append(text.substr(from, at - from));
    from = at + marker.size();
  }
  out.append(text.substr(from));
  return out;
}

// The steps' copies of a note's or a prompt's text are wiped as they go.

}  // namespace

std::string strip_chat_markers(std::string_view text) {
  std::string out(text);
  for (std::string_view marker : kChatMarkers) {
    std::string next = remove_all(out, marker);
    out.swap(next);
    wipe_string(next);
  }
  return out;
}

std::string sanitize_prompt_text(std::string_view text) {
  std::string current(text);
  for (;;) {
    // From "<|im_<|im_end|>start|>" the first pass leaves "<|im_start|>", the second leaves
    // nothing, and the third finds no change and ends the loop.
    std::string next = strip_chat_markers(current);
    const bool settled = next == current;
    // Equal copies leave current to be returned; otherwise the older text is wiped before the
    // swap.
    wipe_string(settled ? next : current);
    if (settled) return current;
    current.swap(next);
  }
}

}  // namespace zuvo::inference
