// crdt_tool load FILE
//   prints {"text": ..., "heads": [...]} (heads lowercase hex, sorted)
// crdt_tool update FILE TEXTFILE OUT --actor HEX32 --time MS
//   loads FILE (a new document when FILE is "-"), replaces the text by the
//   contents of TEXTFILE as one change and saves the document to OUT
//   (--change-out PATH after the options also writes the new change chunk)
// crdt_tool merge FILE1 FILE2 OUT
//   merges FILE2 into FILE1 and saves to OUT
// crdt_tool changes FILE
//   prints one JSON line per change: hash, actor, seq, time
// crdt_tool chunks FILE OUT
//   writes every change of FILE as concatenated change chunks
// crdt_tool text-at FILE HEADHEX...
//   prints {"text": ...} as of the given heads
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "crdt/document.h"

using namespace zuvo;
using namespace zuvo::crdt;

namespace {

// Each run carries out one command on document files and ends with exit code 0, or 1 after a
// message on stderr. The command is chosen by its name together with the exact number and place of
// its arguments, so options cannot be reordered. Documents come in through load_path, are worked
// on in memory, and leave as JSON on stdout or as bytes through write_file. Output is written only
// after the steps before it have succeeded.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// Opening the stream truncates an existing file, so empty bytes leave an empty file. A path that
// cannot be opened puts the stream in a failed state, which the returned value reports.
bool write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

// Returning 1 lets main write "return fail(...)". Messages go to stderr so that stdout carries
// nothing but the JSON a caller parses.
int fail(const std::string& msg) {
  std::cerr << "crdt_tool: " << msg << "\n";
  return 1;
}

// On nullopt err holds the reason, either an unreadable file or the document's own load error
// after the path; on success err is left alone.
std::optional<Document> load_path(const std::string& path, std::string& err) {
  std::string data;
  if (!read_file(path, data)) {
    err = "cannot read " + path;
    return std::nullopt;
  }
  auto d = Document::load(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!d) {
    err = path + ": " + std::string(error_message(d.error()));
    return std::nullopt;
  }
  return std::move(*d);
}

// Takes exactly two digits per byte, in either case: "a7" gives 10 * 16 + 7 = 167. A wrong length
// is refused before anything is written, but a bad digit further on leaves the earlier bytes in
// out, so out is of use only when this returns true.
bool parse_hex(const std::string& s, uint8_t* out, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(s[2 * i]), lo = v(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

nlohmann::ordered_json heads_json(const Document& d) {
  // Starting from an explicit array makes a document without heads print [] and not null.
  nlohmann::ordered_json h = nlohmann::ordered_json::array();
  for (const ChangeHash& x : d.heads()) h.push_back(hash_hex(x));
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the command and the sizes tested below count it:
  // "load FILE" is 2.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fail("usage: crdt_tool load|update|seed|merge|changes|text-at ...");
  std::string err;
  const std::string& cmd = args[0];
  if (cmd == "load" && args.size() == 2) {
    auto d = load_path(args[1], err);
    if (!d) return fail(err);
    auto text = d->text();
    nlohmann::ordered_json j;
    // A document whose text cannot be read still prints its heads, with null for the text.
    j["text"] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    j["heads"] = heads_json(*d);
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // one would throw.
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }
  // Eight arguments are the command, three paths and two options with their values; --change-out
  // and its path make ten.
  if (cmd == "update" && (args.size() == 8 || (args.size() == 10 && args[8] == "--change-out")) &&
      args[4] == "--actor" && args[6] == "--time") {
    ActorId actor{};
    if (!parse_hex(args[5], actor.data(), actor.size())) return fail("--actor needs 32 hex digits");
    int64_t time = 0;
    try {
      // stoll throws both for text that is no number and for one out of range, and either ends in
      // the same message.
      time = std::stoll(args[7]);
    } catch (...) {
      return fail("--time needs an integer");
    }
    std::optional<Document> d;
    if (args[1] == "-") {
      d = Document::create(actor);
    } else {
      d = load_path(args[1], err);
      if (!d) return fail(err);
      // A loaded document is given the actor from the command line, so the new change is recorded
      // under it, as in a created one.
      d->set_actor(actor);
    }
    std::string text;
    if (!read_file(args[2], text)) return fail("cannot read " + args[2]);
    // The text object is made only when the document has none; one that is already there is kept
    // and updated.
    if (!d->text_object()) d->put_text_object().value();
    auto r = d->update_text(text);
    if (!r) return fail(std::string(error_message(r.error())));
    d->commit(time);
    if (!write_file(args[3], d->save())) return fail("cannot write " + args[3]);
    if (args.size() == 10) {
      auto change = d->last_local_change();
      // With no local change to report, the file is still written, but empty.
      if (!write_file(args[9], change ? *change : Bytes{})) return fail("cannot write " + args[9]);
    }
    return 0;
  }
  // seed TEXT_FILE OUT --actor HEX --time MS: a new note's document as the
  // note creation writes it.
  if (cmd == "seed" && args.size() == 7 && args[3] == "--actor" && args[5] == "--time") {
    ActorId actor{};
    if (!parse_hex(args[4], actor.data(), actor.size())) return fail("--actor needs 32 hex digits");
    int64_t time = 0;
    try {
      time = std::stoll(args[6]);
    } catch (...) {
      return fail("--time needs an integer");
    }
    std::string text;
    if (!read_file(args[1], text)) return fail("cannot read " + args[1]);
    // The bytes come straight from the text, with no Document in between, unlike "update -", which
    // builds one by operations.
    auto saved = save_new_text_document(actor, text, time);
    if (!saved) return fail(std::string(error_message(saved.error())));
    if (!write_file(args[2], *saved)) return fail("cannot write " + args[2]);
    return 0;
  }
  if (cmd == "merge" && args.size() == 4) {
    auto a = load_path(args[1], err);
    if (!a) return fail(err);
    auto b = load_path(args[2], err);
    if (!b) return fail(err);
    // The merge goes into a, which is the one saved, so FILE1 and FILE2 stay as they are unless
    // OUT names one of them.
    auto r = a->merge(*b);
    if (!r) return fail(std::string(error_message(r.error())));
    if (!write_file(args[3], a->save())) return fail("cannot write " + args[3]);
    return 0;
  }
  if (cmd == "changes" && args.size() == 2) {
    auto d = load_path(args[1], err);
    if (!d) return fail(err);
    for (const ChangeSummary& c : d->changes()) {
      std::string actor;
      for (uint8_t b : c.actor) {
        static const char* k = "0123456789abcdef";
        // High half first, then low: the byte 0xa7 becomes "a7", the form parse_hex reads back.
        actor += k[b >> 4];
        actor += k[b & 15];
      }
      nlohmann::ordered_json j = {{"hash", hash_hex(c.hash)}, {"actor", actor}, {"seq", c.seq}, {"time", c.time}};
      std::cout << j.dump() << "\n";
    }
    return 0;
  }
  if (cmd == "chunks" && args.size() == 3) {
    auto d = load_path(args[1], err);
    if (!d) return fail(err);
    Bytes all;
    for (const ChangeSummary& c : d->changes()) {
      Bytes b = *d->change_bytes(c.hash);
      // Chunks are joined in the order changes() lists them, with nothing added between them.
      all.insert(all.end(), b.begin(), b.end());
    }
    if (!write_file(args[2], all)) return fail("cannot write " + args[2]);
    return 0;
  }
  if (cmd == "text-at" && args.size() >= 3) {
    auto d = load_path(args[1], err);
    if (!d) return fail(err);
    std::vector<ChangeHash> heads;
    for (size_t i = 2; i < args.size(); ++i) {
      ChangeHash h{};
      // A head must be given at its full length, since parse_hex refuses a shortened hash.
      if (!parse_hex(args[i], h.data(), h.size())) return fail("bad head " + args[i]);
      heads.push_back(h);
    }
    auto t = d->text_at(heads);
    if (!t) return fail(std::string(error_message(t.error())));
    std::cout << nlohmann::json({{"text", *t}}).dump() << "\n";
    return 0;
  }
  // Reached by an unknown command and also by a known one with the wrong arguments.
  return fail("usage: crdt_tool load|update|seed|merge|changes|text-at ...");
}
