// Names of exported files and the rewriting of attachment references in an
// exported note. Pure text: nothing here touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format/embed_span.h"

namespace zuvo {

// Longest file name the file system takes, in bytes.
inline constexpr size_t kExportNameMaxBytes = 255;
// Numbered repeats stop here: "name (9999).ext" is the last candidate.
inline constexpr uint32_t kExportNameSuffixCap = 9999;

// A name the file system accepts: trimmed, the characters "*/:<>?[\]| and
// control characters replaced by "_", trailing dots and spaces dropped, "_"
// before a reserved device name (CON, COM1, ...); the fallback when nothing
// remains. The name is not shortened (see fit_export_name).
std::string sanitize_export_file_name(std::string_view raw, std::string_view fallback);

// The key under which two names are the same name: NFC, ASCII letters lowered.
std::string fold_name_key(std::string_view name);

// "Report.md", 2 -> "Report (2).md"; ".env", 3 -> ".env (3)".
std::string numbered_export_name(std::string_view name, uint32_t n);

// The name itself when it fits the name limit; else its stem (what precedes
// `extension`, which the name ends with) cut on a character boundary so the
// whole fits. Pass an empty extension for a folder name.
std::string fit_export_name(std::string_view name, std::string_view extension);
// The extension numbered_export_name keeps: from the last "." that is not
// the first character; empty when there is none.
std::string_view export_name_extension(std::string_view name);
// numbered_export_name, with the stem cut so the numbered name still fits.
std::string numbered_fitting_name(std::string_view name, uint32_t n);

using UsedNameKeys = std::unordered_set<std::string>;
// The name when its key is unused, else the first numbered candidate (1 to
// the cap) whose key is unused; none past the cap (the caller logs it).
std::optional<std::string> dedup_export_name(const UsedNameKeys& used, std::string_view name);

// Attachment id text (64 lowercase hex) -> the file name that replaces it.
using AttachmentNameMap = std::unordered_map<std::string, std::string>;

// Each embed span whose id is in `names` becomes "![[" name options "]]";
// the options carried over are width/height ("|640x480"), plain key=value
// pieces and an "alt=" tail. Other text is copied unchanged.
std::string rewrite_attachment_embeds(std::string_view text, const std::vector<EmbedSpan>& spans,
                                      const AttachmentNameMap& names);

// Each "attachment://<hex run>" whose run is a key of `names` becomes the
// percent-encoded name (unreserved ASCII and "/" kept); others stay.
std::string rewrite_attachment_links(std::string_view text, const AttachmentNameMap& names);

// The distinct ids that "attachment://" is followed by (exactly 64
// lowercase hex digits), in order of first occurrence.
std::vector<std::string> collect_html_attachment_ids(std::string_view html);

// Unicode white space trimmed from both ends.
std::string_view trim_unicode_space(std::string_view text);

// The scope of a vault export: "/"-separated segments, empty ones dropped;
// none when no segment remains.
std::optional<std::vector<std::string>> parse_export_scope(const std::optional<std::string>& text);

}  // namespace zuvo
