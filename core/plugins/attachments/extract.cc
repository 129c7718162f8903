// Classification, the extractors by kind and the record builder.
#include "core/plugins/attachments/extract.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>

#include "core/plugins/attachments/doc_text.h"
#include "core/plugins/attachments/ocr.h"
#include "core/plugins/attachments/sniff.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/vault_indices/calendar_dates.h"
#include "protocol/ascii.h"
#include "protocol/canonical_json.h"

namespace zuvo::attachments {
namespace {

// Chooses an extractor by content type and then by file name, runs it and reports the outcome as a
// status. Both attachment entry points lead to extract() and differ only in whether OCR is
// allowed. Text from PDF, office and plain files ends in normalize_extracted_text, which composes,
// counts and cuts it. The ephemeral path first works out the type from the bytes, while the stored
// path first reads the blob. Structured reading skips all this and returns rows or blocks.
std::string base_type(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  return ascii_lower(vault_indices::trim_white_space(content_type.substr(0, semi)));
}

// Without a dot the whole name counts as the extension: "a.tar.GZ" gives "gz", and a file named
// just "PDF" gives "pdf".
std::string extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// A record without text, for outcomes decided before there is text to normalize.
ExtractedText bare(ExtractionStatus status, ExtractionSource source) {
  ExtractedText t;
  t.status = status;
  t.source_format = source;
  return t;
}

constexpr size_t kScanMaxPages = 50;

// The page images of a scanned PDF read in page order, each image's lines
// one text, the texts a line feed apart.
ExtractedText ocr_scanned_pdf(const OcrEngine& engine, ByteView bytes) {
  std::string gathered;
  auto image = [&](const PdfPageImage& img) {
    std::optional<RgbImage> rgb;
    if (img.kind == PdfPageImage::Kind::Jpeg) {
      // Only Jpeg images arrive still encoded; the other two kinds hold raw samples and are copied
      // into an RgbImage.
      rgb = decode_image_limited(img.bytes);
    } else if (img.kind == PdfPageImage::Kind::Rgb) {
      rgb = RgbImage{img.width, img.height, std::vector<uint8_t>(img.bytes.begin(), img.bytes.end())};
    } else {
      // Grey is widened to RGB by writing each sample three times: 10, 200 becomes 10, 10, 10,
      // 200, 200, 200.
      rgb = RgbImage{img.width, img.height, std::vector<uint8_t>(img.bytes.size() * 3)};
      for (size_t i = 0; i < img.bytes.size(); ++i) std::fill_n(rgb->pixels.data() + i * 3, 3, img.bytes[i]);
    }
    // An image that does not decode is skipped, and the rest of the document is still read.
    if (!rgb) return;
    std::vector<OcrLine> lines = run_ocr_pipeline(engine, *rgb);
    secure_wipe(rgb->pixels.data(), rgb->pixels.size());
    std::string text = join_text_pieces(lines);
    for (auto& l : lines) secure_wipe(l.text.data(), l.text.size());
    // An image with only white space adds neither text nor a line feed, so blank pages leave no
    // gaps.
    if (!vault_indices::trim_white_space(text).empty()) {
      if (!gathered.empty()) gathered += '\n';
      gathered += text;
    }
    secure_wipe(text.data(), text.size());
  };
  // Asked between pages, so the text can run past the cap by what the last page held;
  // normalize_extracted_text cuts it afterwards.
  auto page_done = [&] { return gathered.size() > EXTRACTED_TEXT_CAP; };
  (void)read_pdf_page_images(bytes, kScanMaxPages, OCR_MIN_SIDE, image, page_done);
  // The reader's own result is not looked at: text gathered before it stopped still counts, and
  // with none the record is Empty.
  return normalize_extracted_text(std::move(gathered), ExtractionSource::Pdf);
}

// Without OCR, or before the engine is ready, images and scanned PDF files
// answer "unsupported", store no cache record, and are tried again once an
// engine is there.
ExtractedText extract(std::string_view content_type, std::string_view file_name, ByteView bytes, bool ocr) {
  switch (extraction_kind_for(content_type, file_name)) {
    case ExtractionKind::Pdf: {
      // Read no further than a text that stays past the cap once composed
      // (composition shortens a text at most threefold).
      auto raw = read_pdf_text(bytes, 4 * EXTRACTED_TEXT_CAP);
      if (!raw) return bare(ExtractionStatus::Failed, ExtractionSource::Pdf);
      ExtractedText layer = normalize_extracted_text(std::move(*raw), ExtractionSource::Pdf);
      // Normalizing yields only Ok or Empty, so going on from here means that the PDF has no
      // visible text layer.
      if (layer.status != ExtractionStatus::Empty) return layer;
      // A scan: read by OCR when allowed and ready, else tried again later.
      std::shared_ptr<const OcrEngine> engine = ocr ? ocr_state_if_ready() : nullptr;
      if (!engine) return bare(ExtractionStatus::Unsupported, ExtractionSource::Pdf);
      try {
        // The local shared_ptr keeps the engine alive for the whole read.
        return ocr_scanned_pdf(*engine, bytes);
      } catch (const std::exception&) {
        // An abrupt failure is a failed extraction, stored, not tried at every unlock.
        return bare(ExtractionStatus::Failed, ExtractionSource::Pdf);
      }
    }
    case ExtractionKind::Docx: {
      auto raw = read_docx_text(bytes);
      if (!raw) return bare(ExtractionStatus::Failed, ExtractionSource::Docx);
      return normalize_extracted_text(std::move(*raw), ExtractionSource::Docx);
    }
    case ExtractionKind::Xlsx: {
      // Four times the cap is 4,194,304 bytes. Shortened threefold by composition that is still
      // about 1,398,101, above the cap of 1,048,576, so a text stopped here is still marked
      // truncated.
      auto raw = read_xlsx_text(bytes, 4 * EXTRACTED_TEXT_CAP);
      if (!raw) return bare(ExtractionStatus::Failed, ExtractionSource::Other);
      return normalize_extracted_text(std::move(*raw), ExtractionSource::Other);
    }
    case ExtractionKind::Text: {
      // Plain text has no failure path: the record ends as Ok or Empty.
      const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return normalize_extracted_text(notes::lossy_utf8(view), ExtractionSource::Text);
    }
    case ExtractionKind::Image:
      return ocr ? ocr_extract_text(bytes) : bare(ExtractionStatus::Unsupported, ExtractionSource::Image);
    case ExtractionKind::Unsupported: break;
  }
  return bare(ExtractionStatus::Unsupported, ExtractionSource::Other);
}

}  // namespace

const char* extraction_status_name(ExtractionStatus s) {
  switch (s) {
    case ExtractionStatus::Ok: return "ok";
    case ExtractionStatus::Empty: return "empty";
    case ExtractionStatus::Unsupported: return "unsupported";
    case ExtractionStatus::Failed: return "failed";
  }
  return "failed";
}

// Either the type or the extension is enough: "photo.PNG" with an unknown type qualifies.
// extraction_kind_for asks this last, once the document and text classes are ruled out.
bool is_ocr_image(std::string_view content_type, std::string_view file_name) {
  const std::string t = base_type(content_type);
  if (t == "image/png" || t == "image/jpeg" || t == "image/webp") return true;
  const std::string e = extension(file_name);
  return e == "png" || e == "jpg" || e == "jpeg" || e == "webp";
}

// A recognised document or text type wins over the name, so "text/plain" with "a.pdf" is Text.
// Parameters and case do not matter: "Application/PDF; x=1" is Pdf.
ExtractionKind extraction_kind_for(std::string_view content_type, std::string_view file_name) {
  const std::string t = base_type(content_type);
  if (t == "application/pdf") return ExtractionKind::Pdf;
  if (t == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") return ExtractionKind::Docx;
  if (t == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") return ExtractionKind::Xlsx;
  if (t.starts_with("text/")) return ExtractionKind::Text;
  const std::string e = extension(file_name);
  if (e == "pdf") return ExtractionKind::Pdf;
  if (e == "docx") return ExtractionKind::Docx;
  if (e == "xlsx") return ExtractionKind::Xlsx;
  if (e == "md" || e == "txt" || e == "csv" || e == "tsv" || e == "log" || e == "text" || e == "markdown")
    return ExtractionKind::Text;
  return is_ocr_image(content_type, file_name) ? ExtractionKind::Image : ExtractionKind::Unsupported;
}

// Takes the string by value so that it can wipe it; callers should move their text in, or their
// own copy stays behind. `char_count` covers the whole composed text, even when the stored text is
// cut or left out as blank.
ExtractedText normalize_extracted_text(std::string raw, ExtractionSource source) {
  // Composition comes before counting and cutting because it changes both: "e" with a combining
  // acute is 3 bytes and 2 code points, and becomes 2 bytes and 1 code point.
  std::string text = normalize_nfc(raw);
  secure_wipe(raw.data(), raw.size());
  ExtractedText t;
  t.source_format = source;
  uint64_t count = 0;
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts
  // once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  // Held at the 32-bit maximum instead of wrapping round.
  t.char_count = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  if (text.size() > EXTRACTED_TEXT_CAP) {
    // The cut moves back to the start of a character. If a three-byte character begins at
    // 1,048,575, the cap falls on its second byte, so the cut becomes 1,048,575 and the character
    // is dropped whole.
    size_t cut = EXTRACTED_TEXT_CAP;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Shrinking a string leaves the old bytes in its buffer, so the tail is wiped first, while it
    // is still in range.
    secure_wipe(text.data() + cut, text.size() - cut);
    text.resize(cut);
    t.truncated = true;
  }
  // Judged after the cut: a text whose kept part is blank is Empty, though `truncated` may be set.
  if (vault_indices::trim_white_space(text).empty()) {
    secure_wipe(text.data(), text.size());
    t.status = ExtractionStatus::Empty;
  } else {
    t.status = ExtractionStatus::Ok;
    t.text = std::move(text);
  }
  return t;
}

ExtractedText extract_attachment_text_with_ocr(std::string_view content_type, std::string_view file_name,
                                               ByteView bytes) {
  return extract(content_type, file_name, bytes, true);
}

ExtractedText extract_attachment_text(std::string_view content_type, std::string_view file_name, ByteView bytes) {
  return extract(content_type, file_name, bytes, false);
}

EphemeralExtraction extract_ephemeral_file(std::optional<std::string_view> name, ByteView bytes) {
  EphemeralExtraction out;
  if (name) out.name = std::string(vault_indices::trim_white_space(*name));
  // "Untitled" matches no known extension, so a nameless file is classed by its sniffed type
  // alone.
  if (out.name.empty()) out.name = "Untitled";
  const std::string_view type = sniff_content_type(bytes).value_or(kFallbackContentType);
  ExtractedText t = extract_attachment_text_with_ocr(type, out.name, bytes);
  out.status = extraction_status_name(t.status);
  out.char_count = t.char_count;
  out.truncated = t.truncated;
  // For other statuses `text` stays empty and `status` tells why.
  if (t.status == ExtractionStatus::Ok) out.text = std::move(t.text);
  return out;
}

std::optional<ExtractedText> read_and_extract_attachment(const Path& vault_dir, const UnlockedKeySet& keys,
                                                         std::string_view id_text, std::string_view content_type,
                                                         std::string_view file_name) {
  auto plain = read_attachment_blob(vault_dir, keys, id_text);
  // Keeps an unreadable blob apart from a readable one whose extraction Failed, which does give a
  // record.
  if (!plain) return std::nullopt;
  return extract_attachment_text_with_ocr(content_type, file_name, plain->view());
}

StructuredContent read_structured_attachment(const Path& vault_dir, const UnlockedKeySet& keys,
                                             std::string_view id_text, std::string_view format) {
  auto plain = read_attachment_blob(vault_dir, keys, id_text);
  // A blob error comes before a format error: an unreadable blob asked for as "pdf" gives
  // StructuredBlobFailure, not StructuredUnsupportedFormat.
  if (!plain) return StructuredBlobFailure{plain.error()};
  if (format == "xlsx") return read_xlsx_rows(plain->view(), kStructuredLimit);
  if (format == "docx") return read_docx_blocks(plain->view(), kStructuredLimit);
  return StructuredUnsupportedFormat{};
}

}  // namespace zuvo::attachments
