// Office Open XML readers over the bytes of a whole file: the flat text and
// the paragraph blocks of a word-processing document ("word/document.xml"),
// and the cell texts of a spreadsheet's first sheet ("xl/sharedStrings.xml",
// "xl/worksheets/sheet1.xml") as rows and as flat text. Each entry is read to at most 8 MiB and walked
// as a stream of XML events; a malformed document ends its walk and keeps
// what was gathered, and a text event whose references cannot be resolved is
// dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/secure.h"

namespace zuvo::attachments {

inline constexpr size_t kArchiveEntryCap = 8'388'608;

struct DocxBlock {
  std::string text;
  std::optional<uint8_t> heading_level;  // 1 to 6
  bool operator==(const DocxBlock&) const = default;
};
using XlsxRow = std::vector<std::string>;

// The raw text: every `t` element's text, a line feed behind every paragraph
// with an end tag. None when the archive or the entry cannot be read.
std::optional<std::string> read_docx_text(ByteView file);
std::vector<DocxBlock> read_docx_blocks(ByteView file, size_t limit);
// Rows end at `limit`, and once the cells' texts total more than 8 MiB.
// A cell's text is its shared string, its inline string or its value.
std::vector<XlsxRow> read_xlsx_rows(ByteView file, size_t limit);
// The first sheet's cell texts as flat text for search: the non-empty cells
// of a row a tab apart, a line feed behind each row that has one, read until
// the texts total more than `cap` bytes. None when the archive or the sheet
// cannot be read.
std::optional<std::string> read_xlsx_text(ByteView file, size_t cap);
// "Title" 1, "Heading<n>" n clamped to 1..6 (0 gives 1), others none.
std::optional<uint8_t> heading_level_from_style(std::string_view value);

// ---- the pull reader the three walk (exposed for its tests)

struct XmlEvent {
  enum class Kind : uint8_t { Start, End, Empty, Text, Eof, Error } kind = Kind::Eof;
  std::string_view name;   // qualified name (Start, End, Empty)
  std::string_view body;   // the raw attributes (Start, Empty) or raw text (Text)
  std::string_view local() const;
};

// Default settings: text is not trimmed, a self-closing element is one Empty
// event, comments, CDATA sections, processing instructions and declarations
// are skipped. An end tag that does not close the open element is an error.
class XmlPull {
 public:
  explicit XmlPull(std::string_view doc) : doc_(doc) {}
  XmlEvent next();

 private:
  std::string_view doc_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
  bool failed_ = false;
};

// Resolves the predefined and character references; none for one that does
// not resolve.
std::optional<std::string> xml_unescape(std::string_view raw);
struct XmlAttribute {
  std::string_view name;
  std::string_view raw_value;
};
// The well-formed attributes of a start tag's body, in order.
std::vector<XmlAttribute> xml_attributes(std::string_view body);

}  // namespace zuvo::attachments
