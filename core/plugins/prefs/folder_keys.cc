// The canonical form of folder paths in the preferences.
#include "core/plugins/prefs/folder_keys.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/plugins/notes/frontmatter.h"
#include "protocol/canonical_json.h"

namespace zuvo::prefs {
namespace {

// ICU's decoding macros give a negative value for ill-formed bytes. The guard makes those count as
// text, so trimming stops at them.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// The root locale keeps keys the same on every device: under Turkish rules "I" would become a
// dotless "ı" and the key would change with the system language.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// The result is a view into the argument and is valid as long as that text is. For input that is
// all white space the first loop reaches the end, the second does not run, and the view is empty.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = int32_t(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // begin is the lower bound, so the step back stays within the part the first loop kept.
    U8_PREV(s, begin, prev, c);
    if (!is_white_space(c)) break;
    end = prev;
  }
  return text.substr(size_t(begin), size_t(end - begin));
}

// Empty segments are dropped, so leading, trailing and doubled slashes do not matter:
// "/Work//Notes/" joins to "Work/Notes" and gives "work/notes/". White space is kept;
// folder_key_for trims it first.
std::string normalize_folder_prefix(std::string_view path) {
  std::string joined;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) {
      if (!joined.empty()) joined.push_back('/');
      joined.append(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  // The root stays an empty key and gets no slash.
  if (joined.empty()) return {};
  std::string key = unicode_lower(normalize_nfc(joined));
  // The closing slash makes prefix tests respect segment borders: "work/" is no prefix of
  // "workshop/".
  key.push_back('/');
  return key;
}

std::string folder_key_for(std::string_view text) { return normalize_folder_prefix(trim_white_space(text)); }

// Expects keys that end in '/', since the test is a plain prefix match. With "work/" renamed to
// "jobs/", "work/a/" becomes "jobs/a/" and "workshop/" stays.
std::string rewrite_folder_prefix(std::string_view path, std::string_view from, std::string_view to) {
  if (path == from) return std::string(to);
  if (!path.empty() && !from.empty() && path.starts_with(from)) {
    std::string out(to);
    out.append(path.substr(from.size()));
    return out;
  }
  return std::string(path);
}

namespace {

template <typename Keys>
bool under_any(std::string_view key, const Keys& keys) {
  for (const auto& k : keys)
    if (key.starts_with(k)) return true;
  return false;
}

}  // namespace

bool key_in_any_folder(std::string_view key, const std::vector<std::string>& keys) { return under_any(key, keys); }
bool key_in_any_folder(std::string_view key, const std::set<std::string>& keys) { return under_any(key, keys); }

bool covered(const std::string& key, const std::set<std::string>& keys) { return under_any(key, keys); }

// Differs from covered in the empty key: here it matches just an empty key, whereas in under_any
// it is a prefix of every path.
bool granted(const std::string& key, const std::set<std::string>& keys) {
  if (keys.contains(key)) return true;
  for (const auto& k : keys)
    if (!k.empty() && key.starts_with(k)) return true;
  return false;
}

bool path_in_any_folder_text(std::string_view path, const std::vector<std::string>& folders) {
  return key_in_any_folder(normalize_folder_prefix(path), normalize_folder_list(folders));
}

// Keeps one result per entry, in order, with duplicates and empty keys left in.
std::vector<std::string> normalize_folder_list(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.push_back(normalize_folder_prefix(f));
  return out;
}

// Normalizes the folder but not the keys, which must already be in key form.
// path_in_any_folder_text takes raw texts on both sides.
bool path_in_any_folder(std::string_view folder, const std::vector<std::string>& keys) {
  return key_in_any_folder(normalize_folder_prefix(folder), keys);
}

std::optional<std::string> frontmatter_folder(std::string_view frontmatter) {
  return notes::frontmatter_value(frontmatter, "folder:");
}

// A note without frontmatter, one without a folder entry and one in the root all give the empty
// key, so callers cannot tell them apart.
std::string note_folder_from_frontmatter(std::string_view note_text) {
  const auto split = notes::split_frontmatter_h1(note_text);
  if (!split.frontmatter) return {};
  const auto folder = frontmatter_folder(*split.frontmatter);
  return folder ? normalize_folder_prefix(*folder) : std::string();
}

}  // namespace zuvo::prefs
