// The sealed single-text vault files: "vault.workspace" ("ZUW1", kind 2,
// 1 MiB) and "vault.graph" ("ZUG1", kind 1, 16 MiB), both in the form-1
// associated data. The store opens them through open_blob_inline_aad.
#pragma once

#include <cstdint>
#include <string_view>

namespace zuvo::sealed_text_format {

inline constexpr std::string_view kWorkspaceMagic = "ZUW1";
inline constexpr uint8_t kWorkspaceKindByte = 2;
inline constexpr uint64_t kWorkspaceCap = 1'048'576;

inline constexpr std::string_view kGraphLayoutMagic = "ZUG1";
inline constexpr uint8_t kGraphLayoutKindByte = 1;
inline constexpr uint64_t kGraphLayoutCap = 16'777'216;

}  // namespace zuvo::sealed_text_format
