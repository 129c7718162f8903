// The footer stamper as the program calls it: the title encoded here, the
// document rewritten by the stamper module, which is opened from the
// program's folder the first time a document is stamped.
#include "desktop/plugins/pdf_export/footer.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <new>
#include <system_error>

#include "core/plugins/notes/frontmatter.h"
#include "core/program_module.h"
#include "desktop/plugins/pdf_export/export.h"
#include "desktop/runtime/logging.h"
#include "protocol/utf8.h"

namespace zuvo::desktop::pdf_export {
namespace {

struct Cp1252 {
  char32_t cp;
  unsigned char byte;
};
constexpr std::array<Cp1252, 27> kCp1252 = {{
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
}};

struct Delivered {
  std::vector<std::uint8_t>* out;
  bool failed = false;
};

void deliver(void* context, const unsigned char* bytes, std::size_t size) {
  auto* d = static_cast<Delivered*>(context);
  try {
    d->out->assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    d->failed = true;
  }
}

FooterStampError from_status(int status) {
  switch (status) {
    case kStamperParse: return FooterStampError::Parse;
    case kStamperNoPages: return FooterStampError::NoPages;
    case kStamperPageGeometry: return FooterStampError::PageGeometry;
    case kStamperMalformed: return FooterStampError::Malformed;
    default: return FooterStampError::Save;
  }
}

// The module beside the program, opened once for the life of the process.
const Result<StamperEntry, std::string>& program_stamper() {
  static const Result<StamperEntry, std::string> entry = [] {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Result<StamperEntry, std::string>(std::unexpected("the program's own path is unknown"));
    auto opened = open_stamper(exe.parent_path() / kStamperModuleFile);
    if (!opened)
      log_event(LogLevel::Error, kLogTarget, "pdf_export stamper module not loaded; exports go out without footers",
                {{"stage", "pdf_stamper"}, {"error", opened.error()}});
    return opened;
  }();
  return entry;
}

}  // namespace

std::string_view footer_stamp_error_name(FooterStampError e) {
  switch (e) {
    case FooterStampError::Parse: return "Parse";
    case FooterStampError::NoPages: return "NoPages";
    case FooterStampError::PageGeometry: return "PageGeometry";
    case FooterStampError::Malformed: return "Malformed";
    case FooterStampError::Save: return "Save";
    case FooterStampError::Unavailable: return "Unavailable";
  }
  return "Parse";
}

std::string encode_win_ansi(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t n = utf8_decode(utf8, i, cp);
    if (n == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    i += n;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    auto hit = std::find_if(kCp1252.begin(), kCp1252.end(), [&](const Cp1252& e) { return e.cp == cp; });
    if (hit != kCp1252.end()) {
      out.push_back(static_cast<char>(hit->byte));
      continue;
    }
    switch (cp) {
      case 0x011E: out.push_back('G'); break;
      case 0x011F: out.push_back('g'); break;
      case 0x0130: out.push_back('I'); break;
      case 0x0131: out.push_back('i'); break;
      case 0x015E: out.push_back('S'); break;
      case 0x015F: out.push_back('s'); break;
      default: out.push_back('?');
    }
  }
  return out;
}

Result<StamperEntry, std::string> open_stamper(const std::filesystem::path& path) {
  // Kept open for the life of the process.
  auto module = open_module_at(path);
  if (!module) return std::unexpected(std::move(module.error()));
  auto entry = reinterpret_cast<StamperEntry>(module_entry(*module, kStamperEntryName));
  if (!entry) {
    ::dlclose(module->handle);
    return std::unexpected(path.string() + " has no " + kStamperEntryName);
  }
  return entry;
}

Result<std::vector<std::uint8_t>, FooterStampError> stamp_footer(const std::vector<std::uint8_t>& bytes,
                                                                 std::string_view title) {
  const auto& entry = program_stamper();
  if (!entry) return std::unexpected(FooterStampError::Unavailable);
  // The title as the footer draws it: trimmed, "Untitled" when nothing is
  // left, in WinAnsi bytes.
  std::string trimmed(notes::trim_unicode(title));
  const std::string encoded =
      encode_win_ansi(trimmed.empty() ? std::string_view("Untitled") : std::string_view(trimmed));
  std::vector<std::uint8_t> out;
  Delivered delivered{&out};
  const int status = (*entry)(bytes.data(), bytes.size(), encoded.data(), encoded.size(), deliver, &delivered);
  if (status != kStamperOk) return std::unexpected(from_status(status));
  if (delivered.failed) return std::unexpected(FooterStampError::Save);
  return out;
}

}  // namespace zuvo::desktop::pdf_export
