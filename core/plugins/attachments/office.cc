// Office Open XML readers and the pull XML reader they walk with.
#include "core/plugins/attachments/office.h"

#include <limits>

#include "core/plugins/attachments/doc_text.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/vault_indices/calendar_dates.h"
#include "protocol/ascii.h"
#include "protocol/utf8.h"

namespace zuvo::attachments {
namespace {

using K = XmlEvent::Kind;

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The entry's text, lossy UTF-8.
std::string entry_text(std::string raw) {
  // Most entries are valid already: kept as read, not rebuilt byte by byte.
  if (is_valid_utf8(raw)) return raw;
  // The repaired text is a second copy, so the bytes in `raw` are wiped before their memory is
  // given back.
  std::string text = notes::lossy_utf8(raw);
  secure_wipe(raw.data(), raw.size());
  return text;
}

// The texts of the entries `names`, in order, the archive opened once (each
// opening builds the archive's table of names anew); none for an entry that
// cannot be read. Empty when the archive does not open.
std::vector<std::optional<std::string>> read_archive_entry_texts(ByteView file, const std::vector<std::string>& names) {
  std::vector<std::optional<std::string>> out;
  // A failed read of the archive gives an empty vector, while one bad entry gives a none in its
  // own place. Callers can therefore index the result by the position of the name once they have
  // checked that it is not empty.
  auto read = read_zip_entries(file, names, kArchiveEntryCap);
  if (!read) return out;
  for (auto& entry : *read) out.push_back(entry ? std::optional(entry_text(std::move(*entry))) : std::nullopt);
  return out;
}

// Two failures fold into the same none here: an archive that does not open and an entry that
// cannot be read.
std::optional<std::string> read_archive_entry_text(ByteView file, const std::string& name) {
  auto texts = read_archive_entry_texts(file, {name});
  return texts.empty() ? std::nullopt : std::move(texts.front());
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Unsigned decimal with an optional leading "+"; none for anything else.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This tests v * 10 + d > max without computing it, so nothing can wrap. With max 255 and v
    // 25, a next digit 5 gives (255 - 5) / 10 = 25 and passes as 255, while 6 gives 24 and is
    // refused. It needs a `max` of at least 9, or the subtraction itself would wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A piece of text holding a reference that cannot be resolved is left out whole, and the walk goes
// on with the next piece.
void append_text(std::string& out, std::string_view raw) {
  if (auto t = xml_unescape(raw)) out += *t;
}

}  // namespace

// Drops the namespace prefix, so "w:t" and "t" both answer "t" and the readers do not depend on
// which prefix a document binds.
std::string_view XmlEvent::local() const {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives the next text run or tag and steps past it; comments, CDATA sections, processing
// instructions and declarations are passed over inside the loop. The names and bodies are views
// into the document and still escaped, so the document must outlive the events, and text needs
// `xml_unescape`. `open_` holds the names of the elements not yet closed, innermost last.
XmlEvent XmlPull::next() {
  auto error = [this] {
    failed_ = true;
    return XmlEvent{K::Error, {}, {}};
  };
  while (true) {
    // An error is final: later calls answer it again and do not resume in the middle of broken
    // markup.
    if (failed_) return XmlEvent{K::Error, {}, {}};
    if (pos_ >= doc_.size()) return XmlEvent{K::Eof, {}, {}};
    if (doc_[pos_] != '<') {
      // With no further '<' the search answers npos, which the minimum turns into the end of the
      // document, so trailing text is still delivered.
      const size_t end = std::min(doc_.find('<', pos_), doc_.size());
      XmlEvent e{K::Text, {}, doc_.substr(pos_, end - pos_)};
      pos_ = end;
      return e;
    }
    const std::string_view rest = doc_.substr(pos_);
    auto skip_to = [&](std::string_view close, size_t from) -> bool {
      const size_t at = rest.find(close, from);
      if (at == std::string_view::npos) return false;
      pos_ += at + close.size();
      return true;
    };
    // Most tags are plain: the second byte says whether to compare more.
    const char second = rest.size() > 1 ? rest[1] : '\0';
    if (second == '!' && rest.starts_with("<!--")) {
      // The search starts behind the four opening characters, so the dashes of "<!-->" cannot
      // serve as its own close.
      if (!skip_to("-->", 4)) return error();
      continue;
    }
    if (second == '!' && rest.starts_with("<![CDATA[")) {
      if (!skip_to("]]>", 9)) return error();
      continue;
    }
    if (second == '?') {
      if (!skip_to("?>", 2)) return error();
      continue;
    }
    if (second == '!') {
      // A declaration, with an internal subset in brackets.
      int depth = 0;
      // A '>' inside the brackets belongs to an inner declaration. In `<!DOCTYPE a [<!ELEMENT b
      // ANY>]>` the first '>' is met at depth 1 and passed, and the last one, at depth 0, ends the
      // tag.
      size_t i = 2;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '[') ++depth;
        else if (rest[i] == ']') --depth;
        else if (rest[i] == '>' && depth <= 0) break;
      }
      if (i >= rest.size()) return error();
      pos_ += i + 1;
      continue;
    }
    if (second == '/') {
      const size_t gt = rest.find('>');
      if (gt == std::string_view::npos) return error();
      std::string_view name = rest.substr(2, gt - 2);
      while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
      // An end tag must name the innermost open element, prefix included: `<a><b></a>` is an error
      // at `</a>`.
      if (name.empty() || open_.empty() || open_.back() != name) return error();
      open_.pop_back();
      pos_ += gt + 1;
      return XmlEvent{K::End, name, {}};
    }
    // A start or empty tag: up to the first '>' outside quotes.
    char quote = 0;
    size_t i = 1;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= rest.size()) return error();
    std::string_view inner = rest.substr(1, i - 1);
    const bool empty = !inner.empty() && inner.back() == '/';
    // The slash goes before the name is cut out, otherwise `<w:p/>` would be named "w:p/".
    if (empty) inner.remove_suffix(1);
    size_t n = 0;
    while (n < inner.size() && !is_xml_space(inner[n])) ++n;
    const std::string_view name = inner.substr(0, n);
    if (name.empty()) return error();
    pos_ += i + 1;
    // An empty tag is not pushed on `open_` and no End event follows it. Readers that act on End
    // must handle Empty themselves where it matters.
    if (empty) return XmlEvent{K::Empty, name, inner.substr(n)};
    open_.push_back(name);
    return XmlEvent{K::Start, name, inner.substr(n)};
  }
}

// Resolves the five predefined entities and numeric references. One bad reference makes the whole
// answer none, not just that part.
std::optional<std::string> xml_unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    const size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    // The text between '&' and ';'. In "a&lt;b" the '&' is at 1 and the ';' at 4, which gives
    // "lt", and reading resumes at 5.
    const std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.size() >= 2 && ref[0] == '#') {
      uint32_t cp = 0;
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return std::nullopt;
      for (char d : digits) {
        uint32_t v;
        if (d >= '0' && d <= '9') v = static_cast<uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f') v = static_cast<uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F') v = static_cast<uint32_t>(d - 'A' + 10);
        else return std::nullopt;
        cp = cp * (hex ? 16 : 10) + v;
        // Checked after each digit, so `cp` is at most 0x10FFFF before the next multiplication and
        // a long run of digits cannot wrap 32 bits.
        if (cp > 0x10FFFF) return std::nullopt;
      }
      // Zero and the surrogate range are not characters XML allows, and surrogates have no valid
      // UTF-8 form.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return std::nullopt;  // an entity nobody declared
    }
    i = semi + 1;
  }
  return out;
}

// Splits what follows a tag's name into names and quoted values, passing over malformed parts
// instead of failing. The values are still escaped, and both views point into `body`.
std::vector<XmlAttribute> xml_attributes(std::string_view body) {
  std::vector<XmlAttribute> out;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < body.size() && is_xml_space(body[i])) ++i;
  };
  auto skip_word = [&] {
    while (i < body.size() && !is_xml_space(body[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i >= body.size()) break;
    const size_t start = i;
    while (i < body.size() && body[i] != '=' && !is_xml_space(body[i])) ++i;
    const std::string_view name = body.substr(start, i - start);
    skip_space();
    if (name.empty()) {  // a stray "="
      // The step is needed for the loop to advance, since an empty name consumed nothing.
      ++i;
      continue;
    }
    // `i` already stands at the next word, so in `a b="1"` the lone `a` is dropped and `b` is
    // still read.
    if (i >= body.size() || body[i] != '=') continue;  // a name without a value
    ++i;
    skip_space();
    if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) {
      skip_word();
      continue;
    }
    const char q = body[i++];
    const size_t close = body.find(q, i);
    // An unclosed quote leaves no way to tell where the value ends; the attributes found before it
    // are kept.
    if (close == std::string_view::npos) break;
    out.push_back({name, body.substr(i, close - i)});
    i = close + 1;
  }
  return out;
}

// "Title" gives 1, "Heading 2" gives 2, "heading9" is held to 6 and "Heading0" is raised to 1. A
// bare "Heading", a number above 255 or any other trailing text gives none.
std::optional<uint8_t> heading_level_from_style(std::string_view value) {
  const std::string v = ascii_lower(vault_indices::trim_white_space(value));
  if (v == "title") return 1;
  if (!v.starts_with("heading")) return std::nullopt;
  const std::string_view rest = vault_indices::trim_white_space(std::string_view(v).substr(7));
  if (rest.empty() || rest == "+" || rest == "-") return std::nullopt;
  auto n = parse_unsigned(rest, 255);
  if (!n) return std::nullopt;
  if (*n == 0) return 1;
  return static_cast<uint8_t>(*n >= 6 ? 6 : *n);
}

// Joins the text of the `t` elements and ends each closed paragraph with a newline. Broken XML
// ends the walk but keeps the text gathered so far; none means only that the entry could not be
// read.
std::optional<std::string> read_docx_text(ByteView file) {
  auto doc = read_archive_entry_text(file, "word/document.xml");
  if (!doc) return std::nullopt;
  std::string out;
  // Text events also come for the white space between other tags, so text counts only while a `t`
  // element is open.
  bool in_text = false;
  XmlPull xml(*doc);
  for (XmlEvent e = xml.next(); e.kind != K::Eof && e.kind != K::Error; e = xml.next()) {
    if (e.kind == K::Start && e.local() == "t") in_text = true;
    else if (e.kind == K::End && e.local() == "t") in_text = false;
    else if (e.kind == K::End && e.local() == "p") out += '\n';
    else if (e.kind == K::Text && in_text) append_text(out, e.body);
  }
  // Wiped only after the walk, because the reader and its events look into this buffer.
  secure_wipe(doc->data(), doc->size());
  return out;
}

std::vector<DocxBlock> read_docx_blocks(ByteView file, size_t limit) {
  std::vector<DocxBlock> blocks;
  auto doc = read_archive_entry_text(file, "word/document.xml");
  if (!doc) return blocks;
  std::string para;
  bool in_text = false;
  // The heading level of the current paragraph, kept from its style element until the paragraph
  // closes and its block is made.
  std::optional<uint8_t> pending;
  XmlPull xml(*doc);
  for (XmlEvent e = xml.next(); e.kind != K::Eof && e.kind != K::Error; e = xml.next()) {
    const std::string_view local = e.local();
    if ((e.kind == K::Start || e.kind == K::Empty) && local == "pStyle") {
      for (const XmlAttribute& a : xml_attributes(e.body)) {
        const size_t colon = a.name.find(':');
        const std::string_view an = colon == std::string_view::npos ? a.name : a.name.substr(colon + 1);
        if (an == "val") pending = heading_level_from_style(a.raw_value);
      }
    } else if (e.kind == K::Start && local == "t") {
      in_text = true;
    } else if (e.kind == K::End && local == "t") {
      in_text = false;
    } else if (e.kind == K::Text && in_text) {
      append_text(para, e.body);
    } else if (e.kind == K::End && local == "p") {
      if (!vault_indices::trim_white_space(para).empty()) blocks.push_back({std::move(para), pending});
      // A blank paragraph may leave spaces here and a moved string has no specified content, so
      // both cases are cleared before the next paragraph.
      para.clear();
      pending.reset();
      if (blocks.size() >= limit) break;
    }
  }
  secure_wipe(doc->data(), doc->size());
  return blocks;
}

namespace {

// The shared strings of the entry's text `strings`, read to their 8 MiB
// total; the text is wiped.
std::vector<std::string> read_shared_strings(std::optional<std::string> strings) {
  std::vector<std::string> shared;
  if (!strings) return shared;
  bool in_item = false, in_text = false;
  std::string current;
  uint64_t total = 0;
  XmlPull xml(*strings);
  for (XmlEvent e = xml.next(); e.kind != K::Eof && e.kind != K::Error; e = xml.next()) {
    const std::string_view local = e.local();
    if (local == "si" && e.kind == K::Start) {
      in_item = true;
      current.clear();
    } else if (local == "si" && (e.kind == K::End || e.kind == K::Empty)) {
      total += current.size();
      // An empty item is pushed too, because cells name strings by position: after "a", `<si/>`
      // and "b", index 2 must find "b".
      shared.push_back(std::move(current));
      current.clear();
      in_item = false;
      // The string that crosses the total is kept. Cells naming a later one find their index
      // beyond the table and get empty text.
      if (total > kArchiveEntryCap) break;
    } else if (local == "t" && e.kind == K::Start) {
      in_text = true;
    } else if (local == "t" && e.kind == K::End) {
      in_text = false;
    } else if (e.kind == K::Text && in_item && in_text) {
      append_text(current, e.body);
    }
  }
  secure_wipe(strings->data(), strings->size());
  return shared;
}

// Walks the first sheet: `cell(column, text)` for each cell in columns A to
// IV, `row_end()` at each row's end; either ends the walk by answering
// false. The walk also ends once the cells' texts total more than `cap`
// bytes (a shared string named by many cells is a copy each time). A cell's
// text is its shared string, its inline string (the texts of its `is`
// element's `t` elements, rich-text runs joined) or its value as stored.
// Answers whether the walk ended early (false at the end of input or at an
// error of the XML reader), none when the sheet cannot be read.
template <class Cell, class RowEnd>
std::optional<bool> walk_first_sheet(ByteView file, uint64_t cap, Cell&& cell, RowEnd&& row_end) {
  auto entries = read_archive_entry_texts(file, {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"});
  if (entries.empty()) return std::nullopt;
  // A workbook without shared strings is no failure: the table is just empty, and only the sheet
  // itself is required.
  const std::vector<std::string> shared = read_shared_strings(std::move(entries[0]));
  std::optional<std::string>& sheet = entries[1];
  if (!sheet) return std::nullopt;
  uint64_t column = 0, produced = 0;
  bool column_valid = true, is_shared = false, in_value = false, in_inline = false, in_inline_text = false,
       has_inline = false, early = false;
  std::string value, inline_text;
  XmlPull xml(*sheet);
  for (XmlEvent e = xml.next(); e.kind != K::Eof && e.kind != K::Error; e = xml.next()) {
    const std::string_view local = e.local();
    if (local == "c" && (e.kind == K::Start || e.kind == K::Empty)) {
      // State left by the previous cell is cleared, since a cell may lack a value, a type or an
      // inline string.
      column = 0;
      column_valid = true;
      is_shared = in_inline = in_inline_text = has_inline = false;
      value.clear();
      inline_text.clear();
      for (const XmlAttribute& a : xml_attributes(e.body)) {
        if (a.name == "r") {
          uint64_t c = 0;
          for (char ch : a.raw_value) {
            if (!is_ascii_letter(ch)) break;
            // Letters count in base 26 with A as 1, in either case. "AB12" gives 1 * 26 + 2 = 28,
            // which is column 27 from zero, and "IV" gives 9 * 26 + 22 = 256, column 255, the last
            // one delivered.
            c = c * 26 + static_cast<uint64_t>((ch | 0x20) - 'a' + 1);
            // Stopping here keeps a long run of letters from overflowing `c`; the cell is then
            // dropped at its end tag.
            if (c > 16384) {
              column_valid = false;
              break;
            }
          }
          column = c == 0 ? 0 : c - 1;
        } else if (a.name == "t") {
          is_shared = a.raw_value == "s";
        }
      }
    } else if (local == "v" && e.kind == K::Start) {
      in_value = true;
    } else if (local == "v" && e.kind == K::End) {
      in_value = false;
    } else if (local == "is" && e.kind == K::Start) {
      // `in_inline` ends with the element, while `has_inline` stays set until the cell closes,
      // where the source of its text is chosen.
      in_inline = has_inline = true;
    } else if (local == "is" && e.kind == K::End) {
      in_inline = in_inline_text = false;
    } else if (local == "t" && e.kind == K::Start && in_inline) {
      in_inline_text = true;
    } else if (local == "t" && e.kind == K::End) {
      in_inline_text = false;
    } else if (e.kind == K::Text && in_value) {
      append_text(value, e.body);
    } else if (e.kind == K::Text && in_inline_text) {
      append_text(inline_text, e.body);
    } else if (local == "c" && e.kind == K::End) {
      if (column_valid && column < 256) {
        std::string text;
        if (is_shared) {
          auto index = parse_unsigned(vault_indices::trim_white_space(value), std::numeric_limits<uint64_t>::max());
          // Copied, not moved, as other cells may name the same string. An index that is malformed
          // or out of range leaves the text empty, and the cell is still delivered.
          if (index && *index < shared.size()) text = shared[*index];
        } else if (has_inline) {
          text = std::move(inline_text);
        } else {
          text = value;
        }
        // Counted before the text is moved into the callback.
        produced += text.size();
        if (!cell(column, std::move(text))) {
          early = true;
          break;
        }
        // The cell that crosses the cap has already been delivered. `early` stays false, which
        // tells the caller that the current row may be unfinished.
        if (produced > cap) break;
      }
    } else if (local == "row" && e.kind == K::End) {
      if (!row_end()) {
        early = true;
        break;
      }
    }
  }
  secure_wipe(sheet->data(), sheet->size());
  return early;
}

}  // namespace

std::vector<XlsxRow> read_xlsx_rows(ByteView file, size_t limit) {
  std::vector<XlsxRow> rows;
  XlsxRow row;
  auto cell = [&](uint64_t column, std::string text) {
    // Columns the sheet leaves out become empty strings: cells in A and C alone give a row of
    // three. The walk delivers columns below 256, which bounds the row's size.
    if (row.size() < column + 1) row.resize(column + 1);
    row[column] = std::move(text);
    return true;
  };
  auto row_end = [&] {
    rows.push_back(std::move(row));
    row.clear();
    // A row element closed without cells adds an empty row, and it counts towards the limit as
    // well.
    return rows.size() < limit;
  };
  const std::optional<bool> at_limit = walk_first_sheet(file, kArchiveEntryCap, cell, row_end);
  // Only false lets a leftover row in: input, an error or the cap ended the walk before that row
  // closed. None means no sheet was read, and true means the limit was met with the last row
  // already stored.
  if (at_limit == false && !row.empty()) rows.push_back(std::move(row));
  return rows;
}

// Puts tabs between the cells that have text and a newline after each row that has some, so "a",
// "" and "b" give "a", a tab, "b" and a newline. `cap` counts cell text without these separators,
// and the cell crossing it is kept, so the result can be somewhat longer than `cap`.
std::optional<std::string> read_xlsx_text(ByteView file, size_t cap) {
  std::string out;
  bool row_has_text = false;
  auto cell = [&](uint64_t, std::string text) {
    if (!text.empty()) {
      if (row_has_text) out += '\t';
      out += text;
      row_has_text = true;
    }
    // `out` holds its own copy by now, so this one is wiped before it is freed.
    secure_wipe(text.data(), text.size());
    return true;
  };
  auto row_end = [&] {
    if (row_has_text) out += '\n';
    row_has_text = false;
    return true;
  };
  // This tests whether there is an answer, not its value: a walk that stopped at the cap or at
  // broken XML still returns the text it gathered.
  if (!walk_first_sheet(file, cap, cell, row_end)) return std::nullopt;
  return out;
}

}  // namespace zuvo::attachments
