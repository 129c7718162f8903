// Text extraction of attachments: the class of a file by its content type
// and name, the extractor of that class and the one record builder all of
// them end with. Content problems are never errors: every outcome is a
// status of the record. Synchronous; callers run it on the blocking pool.
//
//   ExtractedText t = extract_attachment_text_with_ocr("application/pdf", "a.pdf", bytes);
//   // t.status: Ok (t.text), Empty, Unsupported (no extractor, OCR not
//   // allowed or not ready), Failed (the file does not open or parse)
//
// `extract_attachment_text` is the same without OCR: images and scanned
// PDF files come back "unsupported" and wait for the OCR backlog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/plugins/attachments/office.h"
#include "core/plugins/attachments/scheme_core.h"
#include "core/plugins/attachments/text_cache.h"

namespace zuvo::attachments {

using ExtractedText = ExtractedTextRecord;
using ExtractionStatus = ExtractedTextStatus;
using ExtractionSource = SourceFormat;

inline constexpr size_t EXTRACTED_TEXT_CAP = 1'048'576;
inline constexpr size_t kStructuredLimit = 1000;

// Spreadsheets (Xlsx) give the cell texts of their first sheet, recorded
// with the source "other": the stored records name no spreadsheet source.
enum class ExtractionKind : uint8_t { Pdf, Docx, Xlsx, Text, Image, Unsupported };

const char* extraction_status_name(ExtractionStatus s);
ExtractionKind extraction_kind_for(std::string_view content_type, std::string_view file_name);
// The raster images OCR reads: png, jpeg and webp, by type or extension.
bool is_ocr_image(std::string_view content_type, std::string_view file_name);

ExtractedText normalize_extracted_text(std::string raw, ExtractionSource source);
ExtractedText extract_attachment_text_with_ocr(std::string_view content_type, std::string_view file_name,
                                               ByteView bytes);
ExtractedText extract_attachment_text(std::string_view content_type, std::string_view file_name, ByteView bytes);

struct EphemeralExtraction {
  std::string name;
  std::string text;
  std::string status;
  uint32_t char_count = 0;
  bool truncated = false;
};
// The name trimmed ("Untitled" when none is left); the type from the bytes.
EphemeralExtraction extract_ephemeral_file(std::optional<std::string_view> name, ByteView bytes);

// The blob read and extracted with OCR allowed; none when it cannot be read.
std::optional<ExtractedText> read_and_extract_attachment(const Path& vault_dir, const UnlockedKeySet& keys,
                                                         std::string_view id_text, std::string_view content_type,
                                                         std::string_view file_name);

struct StructuredBlobFailure {
  AttachmentBlobError code;
};
struct StructuredUnsupportedFormat {};
using StructuredContent =
    std::variant<std::vector<XlsxRow>, std::vector<DocxBlock>, StructuredBlobFailure, StructuredUnsupportedFormat>;
// Format "xlsx" (rows) or "docx" (blocks), case-sensitive; the blob is read
// before the format is looked at.
StructuredContent read_structured_attachment(const Path& vault_dir, const UnlockedKeySet& keys,
                                             std::string_view id_text, std::string_view format);

}  // namespace zuvo::attachments
