// The canonical writer against an independent one: Python's
// json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False),
// whose escaping is the same table (lowercase \u00xx for other controls,
// DEL and non-ASCII raw) and whose key order (code points) is UTF-8 byte
// order. NFC on the Python side is its own unicodedata module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/prefs.h"
#include "tests/protocol/canonical/random_values.h"

namespace zuvo {
namespace {

using testing_random::Gen;

// The script turns each input line into one output line. In values mode a line is an expression
// evaluated with only the listed names in reach; in the other mode it is a JSON text in hex that
// is parsed and dumped again. S leaves its text as it is, while L and SET normalise to NFC, so
// plain strings and object keys are compared without normalisation.
constexpr const char* kOracle = R"PY(
import json, sys, unicodedata

def S(h): return bytes.fromhex(h).decode('utf-8')
def nfc(h): return unicodedata.normalize('NFC', S(h))
def L(xs): return [nfc(x) for x in xs]
def SET(xs): return sorted(set(nfc(x) for x in xs), key=lambda s: s.encode('utf-8'))
def O(kvs): return dict(kvs)
names = {'S': S, 'L': L, 'SET': SET, 'O': O, 'True': True, 'False': False}

def dump(v):
    return json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')

mode, src, dst = sys.argv[1:4]
with open(src) as f, open(dst, 'wb') as out:
    for line in f:
        line = line.strip()
        if mode == 'values':
            out.write(dump(eval(line, {'__builtins__': {}}, names)) + b'\n')
        else:
            out.write(dump(json.loads(bytes.fromhex(line).decode('utf-8'))) + b'\n')
)PY";

// Hex keeps quotes, newlines and non-ASCII bytes out of both the Python source and the line-based
// input file: "a'" travels as 6127.
std::string hex(std::string_view s) {
  return hex_lower(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// L with {"a", "b"} gives L(['61','62']); an empty list gives L([]).
std::string py_list(const char* fn, const std::vector<std::string>& texts) {
  std::string s = std::string(fn) + "([";
  for (size_t i = 0; i < texts.size(); ++i) s += (i ? ",'" : "'") + hex(texts[i]) + "'";
  return s + "])";
}

// One random value written by our primitives, and the same value as a
// Python expression.
void random_value(Gen& g, int depth, JsonBuffer& ours, std::string& py) {
  // From depth 4 on only the leaf cases 0 to 4 can be drawn, which ends the recursion; cases 5 and
  // 6 are the array and the object.
  switch (g.below(depth >= 4 ? 5 : 7)) {
    case 0: {
      const std::string s = g.text();
      write_canonical_json_string(ours, s);
      py += "S('" + hex(s) + "')";
      break;
    }
    case 1: {
      const uint64_t n = g.number();
      write_json_u64(ours, n);
      py += std::to_string(n);
      break;
    }
    case 2: {
      const bool b = g.coin();
      ours += b ? "true" : "false";
      py += b ? "True" : "False";
      break;
    }
    case 3: {
      const auto texts = g.texts(6);
      write_string_list_canonical_json(ours, texts);
      py += py_list("L", texts);
      break;
    }
    case 4: {
      const auto texts = g.texts(6);
      // The writer has to normalise first and drop duplicates after, as SET does: two spellings of
      // one letter must leave a single element.
      write_string_set_canonical_json(ours, texts);
      py += py_list("SET", texts);
      break;
    }
    case 5: {
      ours.push_back('[');
      py.push_back('[');
      // The length is drawn once and counted down in i, while k counts up to place the commas.
      for (size_t i = g.below(4), k = 0; i > 0; --i, ++k) {
        if (k) ours.push_back(','), py.push_back(',');
        random_value(g, depth + 1, ours, py);
      }
      ours.push_back(']');
      py.push_back(']');
      break;
    }
    default: {
      // Members are collected before anything is written, because a canonical object needs its
      // keys sorted and unique. The map orders them by bytes, and a key drawn twice overwrites its
      // value, so both sides see the same last one.
      std::map<std::string, std::pair<JsonBuffer, std::string>> members;
      for (size_t i = g.below(5); i > 0; --i) {
        std::pair<JsonBuffer, std::string> v;
        random_value(g, depth + 1, v.first, v.second);
        members[g.text()] = std::move(v);
      }
      ours.push_back('{');
      py += "O([";
      bool first = true;
      for (const auto& [k, v] : members) {
        if (!first) ours.push_back(','), py.push_back(',');
        first = false;
        write_canonical_json_string(ours, k);
        ours.push_back(':');
        ours += v.first;
        py += "(S('" + hex(k) + "')," + v.second + ")";
      }
      ours.push_back('}');
      py += "])";
    }
  }
}

bool have_python() { return std::system("python3 -c 'import json, unicodedata' >/dev/null 2>&1") == 0; }

// Runs the oracle over the lines; returns its output lines.
std::vector<std::string> run_oracle(const std::string& mode, const std::vector<std::string>& lines) {
  // One directory per mode keeps the two tests from overwriting each other's files when they run
  // at the same time.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("canonical_oracle_" + mode);
  std::filesystem::create_directories(dir);
  const auto script = dir / "oracle.py", in = dir / "in.txt", out = dir / "out.txt";
  // The temporary stream closes at the end of this statement, so the script is written out before
  // Python starts; the block below does the same for the input.
  std::ofstream(script) << kOracle;
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& l : lines) f << l << '\n';
  }
  const std::string cmd = "python3 '" + script.string() + "' " + mode + " '" + in.string() + "' '" + out.string() + "'";
  // ASSERT needs a void function, so a failed run is only recorded here; the callers compare sizes
  // before they index the result.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::vector<std::string> result;
  for (std::string line; std::getline(f, line);) result.push_back(line);
  return result;
}

TEST(CanonicalDifferential, WriterMatchesPythonOnRandomDocuments) {
  if (!have_python()) GTEST_SKIP() << "python3 not found: differential check against json.dumps skipped";
  Gen g(0x5eed0001);
  std::vector<std::string> ours, exprs;
  for (int i = 0; i < 2000; ++i) {
    JsonBuffer out;
    std::string py;
    random_value(g, 0, out, py);
    ours.push_back(out);
    exprs.push_back(py);
  }
  const auto theirs = run_oracle("values", exprs);
  // Without this check a script that stopped early would have theirs[i] read past the end.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "document " << i << ": " << exprs[i];
}

// Every written preferences document is canonical JSON: Python reads it and
// writes it again, sorted and compact, to the same bytes (a repeated or
// unsorted key, whitespace or another escape would differ).
TEST(CanonicalDifferential, PrefsDocumentsAreCanonicalForPython) {
  if (!have_python()) GTEST_SKIP() << "python3 not found: differential check against json.dumps skipped";
  Gen g(0x5eed0002);
  std::vector<std::string> docs, hexed;
  for (int i = 0; i < 300; ++i) {
    docs.push_back(write_prefs_canonical_json(g.prefs()));
    hexed.push_back(hex(docs.back()));
  }
  const auto theirs = run_oracle("documents", hexed);
  ASSERT_EQ(theirs.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) ASSERT_EQ(docs[i], theirs[i]) << "document " << i;
}

TEST(CanonicalPrefsDocument, RandomDocumentsRoundTrip) {
  Gen g(0x5eed0003);
  for (int i = 0; i < 1000; ++i) {
    const JsonBuffer first = write_prefs_canonical_json(g.prefs());
    auto back = parse_prefs_canonical_json(first);
    ASSERT_TRUE(back) << first;
    // Bytes are compared, not structs: writing sorts and normalises, so what is read back may
    // differ from the random value in memory.
    ASSERT_EQ(write_prefs_canonical_json(*back), first);
  }
}

}  // namespace
}  // namespace zuvo
