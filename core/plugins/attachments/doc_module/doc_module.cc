// The document module: the ZIP entry reader (libzip), the PDF text layer
// (poppler) and a scan's page images (qpdf). No exception leaves an entry;
// nothing is printed or logged.
#include <zip.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

// qpdf's shared pointers as std::shared_ptr, without its transition warning.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/attachments/doc_module/doc_module_abi.h"

namespace abi = zuvo::attachments::doc_module;

namespace {

void quiet(const std::string&, void*) {}

uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// More entries than any office document holds. The ZIP library files each
// name in a hash table as it opens the archive, and names made to share one
// hash value cost it the square of their number: 65,535 of them take half a
// minute an opening.
constexpr uint64_t kZipEntriesCap = 8192;

// The archive's account of itself, checked against its bytes before the ZIP
// library allocates by it: the central directory lies before its end record
// and has room for every entry it declares (46 bytes at least each), and it
// declares no more entries than are read.
int check_directory(const unsigned char* zip, std::size_t size) {
  if (size < 22) return abi::kZipOpenFailed;
  std::size_t end = std::string::npos;
  const std::size_t lowest = size > 65557 ? size - 65557 : 0;
  for (std::size_t at = size - 22 + 1; at-- > lowest;) {
    if (std::memcmp(zip + at, "PK\x05\x06", 4) == 0) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return abi::kZipOpenFailed;
  // The library takes the entries on this disk and in all as one count.
  uint64_t entries = std::max(le(zip + end + 8, 2), le(zip + end + 10, 2)), dir_size = le(zip + end + 12, 4),
           dir_at = le(zip + end + 16, 4);
  uint64_t dir_end = end;
  if (end >= 20 && std::memcmp(zip + end - 20, "PK\x06\x07", 4) == 0) {
    const uint64_t record = le(zip + end - 20 + 8, 8);
    if (record > end - 20 || end - 20 - record < 56 || std::memcmp(zip + record, "PK\x06\x06", 4) != 0)
      return abi::kZipOpenFailed;
    entries = std::max(le(zip + record + 24, 8), le(zip + record + 32, 8));
    dir_size = le(zip + record + 40, 8);
    dir_at = le(zip + record + 48, 8);
    dir_end = record;
  }
  if (!(dir_at <= dir_end && dir_size <= dir_end - dir_at && entries <= dir_size / 46)) return abi::kZipOpenFailed;
  return entries > kZipEntriesCap ? abi::kZipTooManyEntries : abi::kZipOk;
}

// One entry of an open archive, at most `cap` bytes of it handed over.
int read_entry(zip_t* archive, std::size_t zip_size, const char* name, std::size_t cap, abi::DeliverEntry deliver,
               std::size_t entry, void* context) {
  const zip_int64_t index = zip_name_locate(archive, name, 0);
  if (index < 0) return abi::kZipNoEntry;
  // Office files store their parts or deflate them; an entry that claims
  // more compressed bytes than the archive holds is not read.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_METHOD) ||
      !(st.valid & ZIP_STAT_COMP_SIZE) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) ||
      st.comp_size > zip_size)
    return abi::kZipReadFailed;
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return abi::kZipReadFailed;
  std::vector<char> buf(65536);
  std::size_t left = cap;
  int status = abi::kZipOk;
  while (left > 0) {
    const std::size_t want = left < buf.size() ? left : buf.size();
    const zip_int64_t got = zip_fread(file, buf.data(), want);
    if (got < 0) {
      status = abi::kZipReadFailed;
      break;
    }
    if (got == 0) break;
    deliver(context, entry, buf.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::size_t>(got);
  }
  zip_fclose(file);
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zuvo_doc_zip_entries(const unsigned char* zip,
                                                                          std::size_t zip_size,
                                                                          const char* const* names, std::size_t count,
                                                                          std::size_t cap, abi::DeliverEntry deliver,
                                                                          int* statuses, void* context) {
  for (std::size_t i = 0; i < count; ++i) statuses[i] = abi::kZipReadFailed;
  zip_t* archive = nullptr;
  try {
    if (const int fits = check_directory(zip, zip_size); fits != abi::kZipOk) return fits;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(zip, zip_size, 0, &error);
    if (!src) {
      zip_error_fini(&error);
      return abi::kZipOpenFailed;
    }
    archive = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
      zip_source_free(src);
      return abi::kZipOpenFailed;
    }
    for (std::size_t i = 0; i < count; ++i) statuses[i] = read_entry(archive, zip_size, names[i], cap, deliver, i, context);
  } catch (...) {
    // Before the archive opened nothing is read; after, the entry being
    // read stays failed.
    if (!archive) return abi::kZipOpenFailed;
  }
  zip_discard(archive);
  return abi::kZipOk;
}

namespace {

// What drawing one page's text layer may take. The text library keeps every
// glyph of a page it reads, so a page is measured before it is read: its
// content, the forms it draws (each as often as it is drawn, nested through
// the resources the text library would look them up in) and the appearances
// of its annotations.
constexpr uint64_t kPageContentCap = uint64_t(64) << 20;   // decoded content bytes
constexpr uint64_t kPageStringCap = uint64_t(2) << 20;     // bytes inside strings, shown or not
// Each drawing saves and restores the text library's state and looks its
// name up afresh, allocating as it goes: tens of thousands of drawings of an
// empty form are seconds of work under an instrumented allocator.
constexpr uint64_t kPageDrawCap = 20000;                   // XObjects drawn, states and fonts set, each looked up
// The text library files each word shown into a sorted list of its line and
// keeps a list of the fonts it has met, both searched from the start: a page
// of words drawn out of order, or of a form with fonts of its own drawn over
// and over (each drawing makes its fonts anew), costs the square of them.
constexpr uint64_t kPageShownCap = 32768;                  // text operators plus the string bytes they show
constexpr uint64_t kPageFontsCap = 1024;                   // fonts made: those of a resources at each drawing
// Making a font reads its embedded file whole, at each making.
constexpr uint64_t kPageFontFileCap = uint64_t(64) << 20;  // decoded bytes of the files of the fonts made
constexpr int kFormDepthCap = 32;
constexpr std::size_t kMeasuredFormsCap = 4096;            // forms measured, per page
constexpr std::size_t kNamesCap = 4096;                    // distinct names drawn by one stream
constexpr std::size_t kAnnotationsCap = 4096;
// The whole document: every page's content, and a fixed share for each page.
constexpr uint64_t kDocumentWorkCap = uint64_t(256) << 20;
constexpr uint64_t kPageWork = 16384;

struct TooLarge {};

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

struct Cost {
  uint64_t content = 0, strings = 0, draws = 0, shown = 0, fonts = 0, font_files = 0;
  void add(const Cost& c, uint64_t times) {
    content = add_sat(content, mul_sat(c.content, times));
    strings = add_sat(strings, mul_sat(c.strings, times));
    draws = add_sat(draws, mul_sat(c.draws, times));
    shown = add_sat(shown, mul_sat(c.shown, times));
    fonts = add_sat(fonts, mul_sat(c.fonts, times));
    font_files = add_sat(font_files, mul_sat(c.font_files, times));
  }
  bool over() const {
    return content > kPageContentCap || strings > kPageStringCap || draws > kPageDrawCap || shown > kPageShownCap ||
           fonts > kPageFontsCap || font_files > kPageFontFileCap;
  }
};

constexpr bool is_pdf_space(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
constexpr bool is_pdf_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a content stream as it is decoded, keeping nothing of it: counts its
// bytes, the bytes inside its strings and those the text operators show,
// and the names it draws with "Do", sets graphics states with "gs" and
// fonts with "Tf". Throws TooLarge past the bounds.
class ContentScan : public Pipeline {
 public:
  ContentScan() : Pipeline("content scan", nullptr) {}

  void write(unsigned char const* data, size_t len) override {
    if (stopped) throw TooLarge{};
    own.content = add_sat(own.content, len);
    if (own.over()) stop();
    for (size_t i = 0; i < len;) i = run(data, i, len);
    if (own.over()) stop();
  }
  void finish() override {
    if (!stopped) end_token();
  }

  // Set once past a bound (the decoder may catch what is thrown).
  bool stopped = false;
  Cost own;
  std::map<std::string, uint64_t> drawn, states, fonts;

 private:
  enum class S { Normal, Name, String, Escape, Less, Hex, Comment, Image };

  [[noreturn]] void stop() {
    stopped = true;
    throw TooLarge{};
  }

  void end_token() {
    if (state_ == S::Name) {
      last_name_ = std::move(name_);
      name_.clear();
      state_ = S::Normal;
    }
    if (op_ == "Do" || op_ == "gs" || op_ == "Tf") {
      if (!last_name_.empty()) {
        auto& into = op_ == "Do" ? drawn : op_ == "gs" ? states : fonts;
        if (into.size() >= kNamesCap && !into.count(last_name_)) stop();
        ++into[last_name_];
      }
    } else if (op_ == "ID") {
      state_ = S::Image;
      image_ = 0;
    }
    // An operator takes the strings before it (numbers are operands: a TJ
    // array holds both).
    if (!op_.empty() && !is_number_start(op_[0])) {
      if (op_ == "Tj" || op_ == "TJ" || op_ == "'" || op_ == "\"") own.shown = add_sat(own.shown, 1 + operand_bytes_);
      operand_bytes_ = 0;
    }
    op_.clear();
  }

  static bool is_number_start(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

  enum Kind : uint8_t { kRegular, kSpace, kDelimiter };
  static constexpr std::array<uint8_t, 256> kKinds = [] {
    std::array<uint8_t, 256> k{};
    for (int c = 0; c < 256; ++c)
      k[c] = is_pdf_space(static_cast<unsigned char>(c))       ? kSpace
             : is_pdf_delimiter(static_cast<unsigned char>(c)) ? kDelimiter
                                                               : kRegular;
    return k;
  }();

  // Takes the byte at `i`, or at once a run of bytes that only count: white
  // space between tokens, an operator's letters, a string's plain bytes, a
  // comment. A stream may decode to many megabytes of such runs. Answers
  // where the next byte is.
  size_t run(const unsigned char* d, size_t i, size_t n) {
    size_t j = i;
    switch (state_) {
      case S::Normal:
        if (op_.empty() && kKinds[d[i]] == kSpace) {
          while (j < n && kKinds[d[j]] == kSpace) ++j;
          return j;
        }
        if (kKinds[d[i]] == kRegular) {
          while (j < n && kKinds[d[j]] == kRegular) ++j;
          // Past eight letters it is no operator this scan knows.
          if (op_.size() + (j - i) <= 8) op_.append(reinterpret_cast<const char*>(d + i), j - i);
          else op_ = "?";
          return j;
        }
        break;
      case S::String:
        while (j < n && d[j] != '\\' && d[j] != '(' && d[j] != ')') ++j;
        if (j > i) {
          own.strings = add_sat(own.strings, j - i);
          operand_bytes_ = add_sat(operand_bytes_, j - i);
          return j;
        }
        break;
      case S::Comment:
        while (j < n && d[j] != '\r' && d[j] != '\n') ++j;
        if (j > i) return j;
        break;
      default:
        break;
    }
    step(d[i]);
    return i + 1;
  }

  void step(unsigned char c) {
    switch (state_) {
      case S::String:
        ++own.strings;
        ++operand_bytes_;
        if (c == '\\') state_ = S::Escape;
        else if (c == '(') ++depth_;
        else if (c == ')' && --depth_ == 0) state_ = S::Normal;
        return;
      case S::Escape:
        ++own.strings;
        state_ = S::String;
        return;
      case S::Hex:
        ++own.strings;
        // Two digits make one byte shown.
        if (hex_value(c) >= 0 && ++hex_digits_ % 2 == 1) ++operand_bytes_;
        if (c == '>') state_ = S::Normal;
        return;
      case S::Comment:
        if (c == '\r' || c == '\n') state_ = S::Normal;
        return;
      case S::Less:
        if (c == '<') {
          state_ = S::Normal;
          return;
        }
        state_ = S::Hex;
        hex_digits_ = 0;
        step(c);
        return;
      case S::Image:
        // Binary data up to "EI" between white space.
        if (image_ == 3) {
          if (is_pdf_space(c) || is_pdf_delimiter(c)) {
            state_ = S::Normal;
            break;
          }
          image_ = 0;
        }
        if (is_pdf_space(c)) image_ = 1;
        else if (image_ == 1 && c == 'E') image_ = 2;
        else if (image_ == 2 && c == 'I') image_ = 3;
        else image_ = 0;
        return;
      case S::Name:
        if (!is_pdf_space(c) && !is_pdf_delimiter(c)) {
          if (name_.size() > 4096) stop();
          name_ += static_cast<char>(c);
          // "#xx" stands for one byte, as the libraries read names, and
          // what it stands for is not read again.
          const size_t n = name_.size();
          if (n >= 4 && n - 3 >= decoded_ && name_[n - 3] == '#' && hex_value(name_[n - 2]) >= 0 &&
              hex_value(name_[n - 1]) >= 0) {
            const char b = static_cast<char>(hex_value(name_[n - 2]) * 16 + hex_value(name_[n - 1]));
            name_.resize(n - 3);
            name_ += b;
            decoded_ = name_.size();
          }
          return;
        }
        end_token();
        break;
      case S::Normal: break;
    }
    // Normal.
    if (is_pdf_space(c)) {
      end_token();
    } else if (c == '(') {
      end_token();
      state_ = S::String;
      depth_ = 1;
    } else if (c == '<') {
      end_token();
      state_ = S::Less;
    } else if (c == '%') {
      end_token();
      state_ = S::Comment;
    } else if (c == '/') {
      end_token();
      state_ = S::Name;
      decoded_ = 0;
      name_ = "/";
    } else if (is_pdf_delimiter(c)) {
      end_token();
    } else if (op_.size() < 8) {
      op_ += static_cast<char>(c);
    } else {
      op_ = "?";
    }
  }

  S state_ = S::Normal;
  int depth_ = 0, image_ = 0;
  size_t decoded_ = 0;  // name_ up to here is read
  uint64_t operand_bytes_ = 0, hex_digits_ = 0;
  std::string op_, name_, last_name_;
};

QPDFObjectHandle dict_entry(QPDFObjectHandle dict, const char* key) {
  return dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
}

// Counts a stream's decoded bytes, keeping none, up to a bound.
class ByteCount : public Pipeline {
 public:
  ByteCount() : Pipeline("byte count", nullptr) {}
  void write(unsigned char const*, size_t len) override {
    count = add_sat(count, len);
    if (count > kPageFontFileCap) throw TooLarge{};
  }
  void finish() override {}
  uint64_t count = 0;
};

// A stream's decoded size; none unless it decodes whole within the bound.
std::optional<uint64_t> decoded_size(QPDFObjectHandle s) {
  ByteCount count;
  bool filtered = false, whole = false;
  try {
    whole = s.pipeStreamData(&count, &filtered, 0, qpdf_dl_specialized, true, false);
  } catch (const TooLarge&) {
    return std::nullopt;
  }
  if (!whole || !filtered || count.count > kPageFontFileCap) return std::nullopt;
  return count.count;
}

// Embedded font files the object library cannot decode whole within the
// bound are left out of the copy: the text library would decode them its
// own way (a damaged one to any length) each time it makes the font, and
// reads no text from them. Answers the bytes the others decode to.
uint64_t drop_unreadable_font_files(QPDF& q) {
  uint64_t total = 0;
  std::map<QPDFObjGen, bool> seen;
  auto check = [&](QPDFObjectHandle descriptor) {
    if (!descriptor.isDictionary()) return;
    for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
      QPDFObjectHandle file = descriptor.getKey(key);
      if (!file.isStream()) continue;
      auto [it, fresh] = seen.emplace(file.getObjGen(), false);
      if (fresh) {
        const std::optional<uint64_t> size = decoded_size(file);
        it->second = size.has_value();
        if (size) total = add_sat(total, *size);
      }
      if (!it->second) descriptor.removeKey(key);
    }
  };
  for (QPDFObjectHandle& o : q.getAllObjects()) {
    if (!o.isDictionary()) continue;
    if (o.getKey("/Type").isNameAndEquals("/FontDescriptor")) check(o);
    check(o.getKey("/FontDescriptor"));
    QPDFObjectHandle descendants = o.getKey("/DescendantFonts");
    if (descendants.isArray())
      for (int i = 0; i < descendants.getArrayNItems(); ++i) check(dict_entry(descendants.getArrayItem(i), "/FontDescriptor"));
  }
  return total;
}

// Measures the pages of one document. The text library looks a name up in
// the resources of the form being drawn, then in those of each form and of
// the page around it, so a form is measured once for each chain of
// resources it is drawn in (named by the page and the forms that hold
// resources of their own).
class PageMeter {
 public:
  Cost page(QPDFPageObjectHelper& page) {
    measured_.clear();
    QPDFObjectHandle page_obj = page.getObjectHandle();
    const std::vector<QPDFObjectHandle> chain{page.getAttribute("/Resources", false)};
    const std::vector<QPDFObjGen> owners{page_obj.getObjGen()};
    std::vector<QPDFObjGen> drawing;
    // The text library reads a page's content streams as one: a string or
    // a name may run on from one into the next.
    ContentScan scan;
    for (QPDFObjectHandle& content : page.getPageContents())
      if (content.isStream()) pipe(content, scan);
    Cost total = drawn_by(scan, chain, owners, drawing, 0);
    total.add(fonts_in(chain.front()), 1);
    if (total.over()) throw TooLarge{};
    QPDFObjectHandle annots = page_obj.getKey("/Annots");
    if (annots.isArray()) {
      if (static_cast<std::size_t>(annots.getArrayNItems()) > kAnnotationsCap) throw TooLarge{};
      for (int i = 0; i < annots.getArrayNItems(); ++i) {
        QPDFObjectHandle annot = annots.getArrayItem(i);
        QPDFObjectHandle normal = dict_entry(dict_entry(annot, "/AP"), "/N");
        if (normal.isDictionary() && !normal.isStream()) {
          QPDFObjectHandle as = dict_entry(annot, "/AS");
          normal = as.isName() ? normal.getKey(as.getName()) : QPDFObjectHandle::newNull();
        }
        if (!normal.isStream()) continue;
        total.add(form(normal, chain, owners, drawing, 1), 1);
        if (total.over()) throw TooLarge{};
      }
    }
    return total;
  }

 private:
  // A content stream drawn in the resources `chain` (innermost last).
  Cost stream(QPDFObjectHandle s, const std::vector<QPDFObjectHandle>& chain, const std::vector<QPDFObjGen>& owners,
              std::vector<QPDFObjGen>& drawing, int depth) {
    ContentScan scan;
    pipe(s, scan);
    return drawn_by(scan, chain, owners, drawing, depth);
  }

  static void pipe(QPDFObjectHandle s, ContentScan& scan) {
    bool filtered = false;
    try {
      (void)s.pipeStreamData(&scan, &filtered, 0, qpdf_dl_specialized, true, false);
    } catch (const TooLarge&) {
    }
    if (scan.stopped) throw TooLarge{};
    // A stream whose filters this library cannot undo cannot be measured.
    // One that fails partway is measured as far as it decoded, names and all.
    if (!filtered && !s.getDict().getKey("/Filter").isNull()) throw TooLarge{};
  }

  // The scanned content with what its names draw.
  Cost drawn_by(ContentScan& scan, const std::vector<QPDFObjectHandle>& chain, const std::vector<QPDFObjGen>& owners,
                std::vector<QPDFObjGen>& drawing, int depth) {
    scan.finish();
    Cost cost = scan.own;
    auto lookup = [&](const char* category, const std::string& name) {
      for (auto r = chain.rbegin(); r != chain.rend(); ++r) {
        QPDFObjectHandle dict = dict_entry(*r, category);
        if (dict.isDictionary() && dict.hasKey(name)) return dict.getKey(name);
      }
      return QPDFObjectHandle::newNull();
    };
    // Every name drawn is looked up, whatever it turns out to be.
    for (const auto& [name, times] : scan.drawn) cost.draws = add_sat(cost.draws, times);
    for (const auto& [name, times] : scan.states) cost.draws = add_sat(cost.draws, times);
    for (const auto& [name, times] : scan.fonts) cost.draws = add_sat(cost.draws, times);
    if (cost.over()) throw TooLarge{};
    for (const auto& [name, times] : scan.drawn) {
      QPDFObjectHandle x = lookup("/XObject", name);
      if (!x.isStream() || !x.getDict().getKey("/Subtype").isNameAndEquals("/Form")) continue;
      cost.add(form(x, chain, owners, drawing, depth + 1), times);
      if (cost.over()) throw TooLarge{};
    }
    // A soft mask's group is drawn whenever its graphics state is set.
    for (const auto& [name, times] : scan.states) {
      QPDFObjectHandle group = dict_entry(dict_entry(lookup("/ExtGState", name), "/SMask"), "/G");
      if (!group.isStream()) continue;
      cost.add(form(group, chain, owners, drawing, depth + 1), times);
      if (cost.over()) throw TooLarge{};
    }
    return cost;
  }

  // One drawing of form `f`: what its content draws.
  Cost form(QPDFObjectHandle f, const std::vector<QPDFObjectHandle>& chain, const std::vector<QPDFObjGen>& owners,
            std::vector<QPDFObjGen>& drawing, int depth) {
    if (depth > kFormDepthCap) throw TooLarge{};
    const QPDFObjGen id = f.getObjGen();
    if (std::find(drawing.begin(), drawing.end(), id) != drawing.end()) throw TooLarge{};  // draws itself
    std::vector<QPDFObjGen> key = owners;
    key.push_back(id);
    if (auto it = measured_.find(key); it != measured_.end()) return it->second;
    if (measured_.size() >= kMeasuredFormsCap) throw TooLarge{};
    QPDFObjectHandle own = f.getDict().getKey("/Resources");
    std::vector<QPDFObjectHandle> inner_chain = chain;
    std::vector<QPDFObjGen> inner_owners = owners;
    if (own.isDictionary()) {
      inner_chain.push_back(own);
      inner_owners.push_back(id);
    }
    drawing.push_back(id);
    Cost c = stream(f, inner_chain, inner_owners, drawing, depth);
    drawing.pop_back();
    if (own.isDictionary()) c.add(fonts_in(own), 1);
    measured_.emplace(std::move(key), c);
    return c;
  }

  // The fonts the text library makes for one use of these resources (all of
  // them, used or not) and the files it reads to make them.
  Cost fonts_in(QPDFObjectHandle resources) {
    Cost c;
    QPDFObjectHandle fonts = dict_entry(resources, "/Font");
    if (!fonts.isDictionary()) return c;
    for (auto& [name, font] : fonts.getDictAsMap()) {
      c.fonts = add_sat(c.fonts, 1);
      QPDFObjectHandle descriptor = dict_entry(font, "/FontDescriptor");
      QPDFObjectHandle descendants = dict_entry(font, "/DescendantFonts");
      if (descendants.isArray() && descendants.getArrayNItems() > 0)
        descriptor = dict_entry(descendants.getArrayItem(0), "/FontDescriptor");
      for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
        QPDFObjectHandle file = dict_entry(descriptor, key);
        if (file.isStream()) c.font_files = add_sat(c.font_files, file_size(file));
      }
      if (c.over()) throw TooLarge{};
    }
    return c;
  }

  // A font file's decoded size, once a document.
  uint64_t file_size(QPDFObjectHandle s) {
    const QPDFObjGen id = s.getObjGen();
    if (auto it = file_sizes_.find(id); it != file_sizes_.end()) return it->second;
    const uint64_t size = decoded_size(s).value_or(kPageFontFileCap + 1);
    file_sizes_.emplace(id, size);
    return size;
  }

  std::map<std::vector<QPDFObjGen>, Cost> measured_;
  std::map<QPDFObjGen, uint64_t> file_sizes_;
};

// The object library walks the page tree by recursion, a call a level, and
// a tree some tens of thousands of levels deep runs it out of stack; it
// makes a copy of a page for each further time the tree names it. Real
// trees are a few levels deep and name at most some thousands of pages.
constexpr std::size_t kPageTreeDepthCap = 1024;
constexpr uint64_t kPageTreePagesCap = uint64_t(1) << 18;

// Walks the page tree as the object library will, without recursion: from
// the catalog's /Pages, first climbed through /Parent to its top (the
// library's remedy for a catalog naming a page), each kid with /Kids a node
// below, any other kid a page. Answers kPdfOk when the library may walk it.
int check_page_tree(QPDF& q) {
  QPDFObjectHandle top = q.getRoot().getKey("/Pages");
  std::set<QPDFObjGen> climbed;
  while (top.isDictionary() && top.hasKey("/Parent") && climbed.insert(top.getObjGen()).second)
    top = top.getKey("/Parent");
  if (!top.isDictionary() || !top.hasKey("/Kids")) return abi::kPdfOk;  // the library answers for itself
  struct Node {
    QPDFObjectHandle kids;
    int next = 0, count = 0;
  };
  std::vector<Node> path;
  std::set<QPDFObjGen> nodes;
  // A node met twice makes the library refuse the tree, a loop or not.
  auto enter = [&](QPDFObjectHandle node) {
    if (node.isIndirect() && !nodes.insert(node.getObjGen()).second) return false;
    QPDFObjectHandle kids = node.getKey("/Kids");
    path.push_back({kids, 0, kids.isArray() ? kids.getArrayNItems() : 0});
    return true;
  };
  if (!enter(top)) return abi::kPdfLoadFailed;
  uint64_t pages = 0;
  while (!path.empty()) {
    Node& at = path.back();
    if (at.next >= at.count) {
      path.pop_back();
      continue;
    }
    QPDFObjectHandle kid = at.kids.getArrayItem(at.next++);
    if (kid.isDictionary() && kid.hasKey("/Kids")) {
      if (path.size() >= kPageTreeDepthCap) return abi::kPdfPagesTooDeep;
      if (!enter(kid)) return abi::kPdfLoadFailed;
    } else if (++pages > kPageTreePagesCap) {
      return abi::kPdfTooManyPages;
    }
  }
  return abi::kPdfOk;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zuvo_doc_pdf_text(const unsigned char* pdf,
                                                                       std::size_t pdf_size, std::size_t cap,
                                                                       abi::Deliver deliver, void* context) {
  try {
    poppler::set_debug_error_function(quiet, nullptr);
    // The object library reads the file, and the text library reads the
    // object library's clean copy of it (streams as stored, decrypted, less
    // the font files it cannot decode), so both see the same objects however
    // damaged the file is: what is measured is what is drawn.
    QPDF q;
    q.setSuppressWarnings(true);
    std::shared_ptr<Buffer> copy;
    try {
      q.processMemoryFile("attachment.pdf", reinterpret_cast<const char*>(pdf), pdf_size);
      if (const int tree = check_page_tree(q); tree != abi::kPdfOk) return tree;
      if (drop_unreadable_font_files(q) > kDocumentWorkCap) return abi::kPdfTooLarge;
      QPDFWriter w(q);
      w.setOutputMemory();
      w.setPreserveEncryption(false);
      w.setCompressStreams(false);
      w.setDecodeLevel(qpdf_dl_none);
      w.setObjectStreamMode(qpdf_o_disable);
      w.write();
      copy = w.getBufferSharedPointer();
    } catch (...) {
      return abi::kPdfLoadFailed;
    }
    if (!copy || copy->getSize() > static_cast<std::size_t>(INT32_MAX)) return abi::kPdfLoadFailed;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(copy->getBuffer()), static_cast<int>(copy->getSize())));
    if (!doc || doc->is_locked()) return abi::kPdfLoadFailed;
    std::vector<QPDFPageObjectHelper> measured = QPDFPageDocumentHelper(q).getAllPages();
    const int pages = doc->pages();
    if (pages < 0 || measured.size() != static_cast<std::size_t>(pages)) return abi::kPdfLoadFailed;
    PageMeter meter;
    uint64_t work = 0;
    std::size_t handed = 0;
    // A page past a page bound gives no text, the others still do; once the
    // document's bound is reached no further page is read.
    for (int i = 0; i < pages && handed <= cap; ++i) {
      bool within = true;
      uint64_t cost = kPageWork;
      try {
        cost = add_sat(meter.page(measured[static_cast<std::size_t>(i)]).content, kPageWork);
      } catch (const TooLarge&) {
        within = false;
      }
      work = add_sat(work, cost);
      if (work > kDocumentWorkCap) break;
      if (i > 0) {
        deliver(context, "\n", 1);
        ++handed;
      }
      if (!within) continue;
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) return abi::kPdfTextFailed;
      poppler::byte_array utf8 = page->text().to_utf8();
      if (!utf8.empty()) deliver(context, utf8.data(), utf8.size());
      handed += utf8.size();
    }
    return abi::kPdfOk;
  } catch (...) {
    return abi::kPdfTextFailed;
  }
}

namespace {

// Keeps the decoded bytes of a stream up to a bound; past it the decoding
// stops.
class BoundedBytes : public Pipeline {
 public:
  explicit BoundedBytes(uint64_t cap) : Pipeline("bounded bytes", nullptr), cap_(cap) {}
  void write(unsigned char const* data, size_t len) override {
    if (over || len > cap_ - bytes.size()) {
      over = true;
      throw TooLarge{};
    }
    bytes.insert(bytes.end(), data, data + len);
  }
  void finish() override {}
  std::vector<unsigned char> bytes;
  bool over = false;  // set once past the bound (the decoder may catch what is thrown)

 private:
  uint64_t cap_;
};

std::vector<std::string> filters_of(QPDFObjectHandle dict) {
  std::vector<std::string> out;
  QPDFObjectHandle f = dict.getKey("/Filter");
  if (f.isName()) {
    out.push_back(f.getName());
  } else if (f.isArray()) {
    for (int i = 0; i < f.getArrayNItems(); ++i) {
      QPDFObjectHandle item = f.getArrayItem(i);
      out.push_back(item.isName() ? item.getName() : std::string());
    }
  }
  return out;
}

// Page images past the image decoder's limits (a side, and the bytes of the
// RGB image made of them) are skipped before anything is decoded. A 600 dpi
// scan of an A4 or letter page is well within them.
constexpr long long kImageSideCap = 20000;
constexpr uint64_t kImageRgbBytesCap = uint64_t(256) << 20;
constexpr std::size_t kImagesCap = 200;
// What the images of one document may inflate to together: an attachment
// is at most 64 MiB, and real scans compress their pixels a few times over,
// not the thousandfold of a blank image (which takes a third of a second to
// inflate at the largest size).
constexpr uint64_t kDocumentImageBytesCap = uint64_t(1) << 30;

struct ImageBudget {
  uint64_t spent = 0;
};

// Hands `img` over when it is one OCR reads; false when inflating it would
// take the document past its image bytes (it is then not inflated).
bool offer_image(QPDFObjectHandle img, uint32_t min_side, ImageBudget& budget, abi::DeliverImage deliver,
                 void* context) {
  QPDFObjectHandle dict = img.getDict();
  QPDFObjectHandle wo = dict.getKey("/Width"), ho = dict.getKey("/Height");
  if (!wo.isInteger() || !ho.isInteger()) return true;
  const long long w = wo.getIntValue(), h = ho.getIntValue();
  if (w < 0 || h < 0 || w > 4294967295LL || h > 4294967295LL || std::min(w, h) < min_side) return true;
  if (w > kImageSideCap || h > kImageSideCap || uint64_t(w) * uint64_t(h) * 3 > kImageRgbBytesCap) return true;
  const std::vector<std::string> filters = filters_of(dict);
  if (filters.empty()) return true;
  if (std::find(filters.begin(), filters.end(), "/DCTDecode") != filters.end()) {
    std::shared_ptr<Buffer> raw = img.getRawStreamData();
    deliver(context, abi::kImageJpeg, uint32_t(w), uint32_t(h), raw->getBuffer(), raw->getSize());
    return true;
  }
  if (filters.size() != 1 || filters[0] != "/FlateDecode") return true;
  const uint64_t wh = uint64_t(w) * uint64_t(h);
  QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
  if (!bpc.isNull() && !(bpc.isInteger() && bpc.getIntValue() == 8)) return true;
  QPDFObjectHandle cs = dict.getKey("/ColorSpace");
  if (!cs.isName()) return true;
  int kind;
  uint64_t need;
  if (cs.getName() == "/DeviceGray") {
    kind = abi::kImageGrey;
    need = wh;
  } else if (cs.getName() == "/DeviceRGB") {
    kind = abi::kImageRgb;
    need = wh * 3;
  } else {
    return true;
  }
  // The pixels, and a byte a row for a PNG predictor: more is never read,
  // so it is not decoded either. The stream is inflated once, no further
  // than that, and the document's bound is charged all of it first.
  const uint64_t cap = std::max<uint64_t>(need + uint64_t(h), 1048576);
  if (cap > kDocumentImageBytesCap - budget.spent) return false;
  budget.spent += cap;
  BoundedBytes pixels(cap);
  pixels.bytes.reserve(need);
  bool filtered = false, whole = false;
  try {
    whole = img.pipeStreamData(&pixels, &filtered, 0, qpdf_dl_generalized, true, false);
  } catch (const TooLarge&) {
  }
  if (pixels.over || !whole || !filtered || pixels.bytes.size() < need) return true;
  deliver(context, kind, uint32_t(w), uint32_t(h), pixels.bytes.data(), static_cast<std::size_t>(need));
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zuvo_doc_pdf_images(const unsigned char* pdf,
                                                                         std::size_t pdf_size, std::size_t max_pages,
                                                                         uint32_t min_side, abi::DeliverImage deliver,
                                                                         abi::PageDone page_done, void* context) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("attachment.pdf", reinterpret_cast<const char*>(pdf), pdf_size);
    if (const int tree = check_page_tree(q); tree != abi::kPdfOk) return tree;
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(q).getAllPages();
    // An image is read once however often pages name it, and a scan offers
    // at most a few images a page.
    std::vector<QPDFObjGen> offered;
    ImageBudget budget;
    for (std::size_t i = 0; i < pages.size() && i < max_pages; ++i) {
      bool spent = false;
      try {
        for (auto& [name, img] : pages[i].getImages()) {
          if (std::find(offered.begin(), offered.end(), img.getObjGen()) != offered.end()) continue;
          if (offered.size() >= kImagesCap) break;
          offered.push_back(img.getObjGen());
          try {
            spent = !offer_image(img, min_side, budget, deliver, context);
          } catch (...) {
            // an image that cannot be read is skipped
          }
          if (spent) break;
        }
      } catch (...) {
        // a page whose images cannot be listed is skipped
      }
      if (spent) return abi::kPdfTooLarge;
      if (page_done(context)) break;
    }
    return abi::kPdfOk;
  } catch (...) {
    return abi::kPdfLoadFailed;
  }
}
