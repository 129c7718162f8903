// Drives build/bin/zuvo_headless from host-level tests: a private root whose
// home, data, state and runtime folders the program uses, JSON lines in, one
// parsed record per output line back, and vault folders written into it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"

namespace zuvo::headless_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A fresh folder "/tmp/zuvo-<tag>-XXXXXX".
inline fs::path make_root(const std::string& tag) {
  std::string tmpl = "/tmp/zuvo-" + tag + "-XXXXXX";
  const char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr) << tmpl;
  return made ? fs::path(made) : fs::path();
}

// Runs the program once over `lines` with its folders below `root`; `env` is
// put before the program (e.g. "ZUVO_LOG=info"), `args` after it. Returns
// every output line, events included; stderr goes to `root`/err.log.
inline std::vector<json> run_lines(const fs::path& root, const std::vector<std::string>& lines,
                                   const std::string& env = "", const std::string& args = "") {
  fs::path in = root / "in.jsonl", out = root / "out.jsonl";
  {
    std::ofstream f(in);
    for (const auto& l : lines) f << l << "\n";
  }
  std::string cmd = "HOME=" + root.string() + " XDG_DATA_HOME=" + (root / "data").string() +
                    " XDG_STATE_HOME=" + (root / "state").string() + " XDG_RUNTIME_DIR=" +
                    (root / "run").string() + " " + (env.empty() ? "" : env + " ") + ZUVO_BIN_DIR +
                    "/zuvo_headless " + args + " < " + in.string() + " > " + out.string() + " 2> " +
                    (root / "err.log").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> result;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) result.push_back(json::parse(line));
  return result;
}

// The answers among output records: event lines dropped.
inline std::vector<json> answers_of(std::vector<json> records) {
  std::vector<json> answers;
  for (auto& r : records)
    if (!r.contains("event")) answers.push_back(std::move(r));
  return answers;
}

// One process over `calls`, its answers only.
inline std::vector<json> run_calls(const fs::path& root, const std::vector<json>& calls) {
  std::vector<std::string> lines;
  for (const auto& c : calls) lines.push_back(c.dump());
  return answers_of(run_lines(root, lines));
}

// A command line for the main window: `cmd` is "<plug-in>|<command>".
inline json call(const std::string& cmd, json args = json::object()) {
  return json{{"cmd", "plugin:" + cmd}, {"args", std::move(args)}, {"window", "main"}};
}

// What the last run wrote to stderr.
inline std::string read_log(const fs::path& root) {
  std::ifstream f(root / "err.log");
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The folder of vault `id_text` below `root`, created with `written`'s
// vault.meta in it.
inline fs::path add_vault(const fs::path& root, const std::string& id_text, const unlock_test::WrittenVault& written) {
  const fs::path dir = root / "data" / "quvant.desktop" / "vaults" / id_text;
  fs::create_directories(dir);
  std::ofstream f(dir / "vault.meta", std::ios::binary);
  f.write(reinterpret_cast<const char*>(written.meta.data()), static_cast<std::streamsize>(written.meta.size()));
  return dir;
}

}  // namespace zuvo::headless_test
