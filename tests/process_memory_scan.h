// Looks through another process's memory for marker words: its heap, its
// other anonymous mappings (the threads' arenas, what the allocator mapped
// for large blocks) and its stacks, read through /proc/PID/mem. Mapped files
// (the program, its libraries, fonts) are left out: a marker there was not
// written by the program. Each marker is looked for as UTF-8 and as UTF-16
// (ICU's form); the markers must share a prefix of at least four bytes,
// which one pass over the memory finds before the whole words are compared.
//
// Reading another process's memory takes the right to trace it: the test
// must be its ancestor (or root), and the process is best held still (no
// line sent to it) while it is read.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zuvo::test {

struct MemoryScan {
  // Each marker found, with the number of its copies and where they lie
  // ("[heap]", "[anon]", "[stack]" and the like).
  std::map<std::string, int> copies;
  std::map<std::string, std::set<std::string>> where;
  // The bytes around a marker's first copies, non-printing ones as '.'.
  std::map<std::string, std::vector<std::string>> around;
  std::size_t bytes_read = 0;
  std::string error;  // empty when the memory could be read

  std::set<std::string> found() const {
    std::set<std::string> out;
    for (const auto& [marker, n] : copies) out.insert(marker);
    return out;
  }
  int total_copies() const {
    int n = 0;
    for (const auto& [marker, c] : copies) n += c;
    return n;
  }
  // One line a marker: its copies and where, for a failure's message.
  std::string describe() const {
    std::ostringstream out;
    for (const auto& [marker, n] : copies) {
      out << marker << ": " << n << " in";
      for (const auto& w : where.at(marker)) out << " " << w;
      out << "\n";
      for (const auto& a : around.at(marker)) out << "  [" << a << "]\n";
    }
    return out.str();
  }
};

// Marker words to look for: they share a prefix the scan looks for, and are
// made of consonants without "s" or "y", so no stemmer or case fold changes
// them.
class Markers {
 public:
  Markers() : random_(std::random_device{}()) {}
  std::string next() {
    static constexpr char kLetters[] = "bcdfghjklmnpqrtvwxz";
    std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
    std::string word = "qzvkx";
    for (int i = 0; i < 8; ++i) word.push_back(kLetters[pick(random_)]);
    all_.push_back(word);
    return word;
  }
  const std::vector<std::string>& all() const { return all_; }

 private:
  std::mt19937 random_;
  std::vector<std::string> all_;
};

namespace memory_scan_detail {

inline std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

inline std::string common_prefix(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  std::string prefix = words.front();
  for (const auto& w : words) {
    std::size_t n = 0;
    while (n < prefix.size() && n < w.size() && prefix[n] == w[n]) ++n;
    prefix.resize(n);
  }
  return prefix;
}

struct Region {
  std::uint64_t begin = 0, end = 0;
  std::string name;
};

// The readable mappings that no file backs.
inline std::vector<Region> anonymous_regions(pid_t pid) {
  std::vector<Region> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields, path);
    path.erase(0, path.find_first_not_of(' '));
    if (perms.empty() || perms[0] != 'r') continue;
    const bool anonymous = path.empty() || path == "[heap]" || path.starts_with("[stack") || path.starts_with("[anon");
    if (!anonymous) continue;
    const auto dash = range.find('-');
    Region r;
    r.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    r.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    r.name = path.empty() ? "[anon]" : path;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace memory_scan_detail

inline MemoryScan scan_process_memory(pid_t pid, const std::vector<std::string>& markers) {
  namespace d = memory_scan_detail;
  MemoryScan scan;
  const std::string prefix = d::common_prefix(markers);
  if (prefix.size() < 4) {
    scan.error = "the markers share no prefix of four bytes";
    return scan;
  }
  std::size_t longest = 0;
  for (const auto& m : markers) longest = std::max(longest, m.size());
  struct Form {
    std::string prefix;
    bool wide;
  };
  const std::vector<Form> forms{{prefix, false}, {d::utf16le(prefix), true}};
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    scan.error = std::string("cannot open the process's memory: ") + strerror(errno);
    return scan;
  }
  // Read in chunks that overlap by a whole wide marker, so none is cut.
  constexpr std::size_t kChunk = std::size_t{4} << 20;
  const std::size_t overlap = 2 * longest;
  std::vector<char> buf(kChunk + overlap);
  for (const auto& region : d::anonymous_regions(pid)) {
    for (std::uint64_t at = region.begin; at < region.end; at += kChunk) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk + overlap, region.end - at));
      const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
      if (got <= 0) continue;  // a guard page or a mapping gone meanwhile
      const std::size_t n = static_cast<std::size_t>(got);
      scan.bytes_read += std::min(n, kChunk);
      for (const auto& form : forms) {
        const char* p = buf.data();
        const char* end = buf.data() + n;
        while (p < end) {
          const void* hit = memmem(p, static_cast<std::size_t>(end - p), form.prefix.data(), form.prefix.size());
          if (hit == nullptr) break;
          const char* h = static_cast<const char*>(hit);
          // A hit that starts in the overlap is counted by the next chunk.
          if (static_cast<std::size_t>(h - buf.data()) >= kChunk && at + kChunk < region.end) break;
          for (const auto& m : markers) {
            const std::string word = form.wide ? d::utf16le(m) : m;
            if (static_cast<std::size_t>(end - h) >= word.size() && std::memcmp(h, word.data(), word.size()) == 0) {
              ++scan.copies[m];
              scan.where[m].insert(region.name);
              auto& seen = scan.around[m];
              if (seen.size() < 2) {
                const char* from = h - buf.data() > 64 ? h - 64 : buf.data();
                const char* to = static_cast<std::size_t>(end - h) > word.size() + 64 ? h + word.size() + 64 : end;
                std::string text(from, to);
                for (char& c : text)
                  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '.';
                seen.push_back(std::move(text));
              }
            }
          }
          p = h + 1;
        }
      }
    }
  }
  ::close(fd);
  return scan;
}

}  // namespace zuvo::test
