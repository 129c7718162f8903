// Helpers of the setter tests through the host: the generated values of the
// case files and the structured events read back from the host's log.
#pragma once

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuvo::setters_test {

using json = nlohmann::ordered_json;

// The case table of every setter command.
inline json load_cases() {
  std::ifstream f(std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/setters/setter_cases.json");
  return json::parse(f);
}

// The commands of the "prefs" plug-in that are no setters.
inline const std::set<std::string> kNonSetters = {"prefs_read", "ai_provider_has_key", "device_platform",
                                                  "export_view_manifest", "read_view_manifest"};

// {"text": s, "times": n}: s repeated; {"repeat": v, "times": n}: n copies
// of v; {"nest": n}: n "not" filter nodes around "all".
inline json expand(const json& v) {
  if (v.is_object() && v.size() == 2 && v.contains("text") && v.contains("times")) {
    std::string out;
    for (int i = 0; i < v["times"].get<int>(); ++i) out += v["text"].get<std::string>();
    return out;
  }
  if (v.is_object() && v.size() == 2 && v.contains("repeat") && v.contains("times")) {
    json out = json::array();
    for (int i = 0; i < v["times"].get<int>(); ++i) out.push_back(expand(v["repeat"]));
    return out;
  }
  if (v.is_object() && v.size() == 1 && v.contains("nest")) {
    json node = {{"kind", "all"}};
    for (int i = 0; i < v["nest"].get<int>(); ++i) node = json{{"kind", "not"}, {"child", node}};
    return node;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) out[k] = expand(e);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(expand(e));
    return out;
  }
  return v;
}

using Event = std::map<std::string, std::string>;

// The fields of every log line whose `event` is `name`, in order: colour
// codes dropped, quoted values unquoted.
inline std::vector<Event> parse_events(const std::string& log, const std::string& name) {
  std::vector<Event> out;
  std::istringstream lines(log);
  for (std::string raw; std::getline(lines, raw);) {
    std::string line;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b') {
        while (i < raw.size() && raw[i] != 'm') ++i;
        continue;
      }
      line.push_back(raw[i]);
    }
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    Event e;
    size_t i = colon + 2;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const size_t eq = line.find('=', i);
      if (eq == std::string::npos) break;
      const std::string key = line.substr(i, eq - i);
      std::string value;
      i = eq + 1;
      if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          value.push_back(line[i]);
        }
        ++i;
      } else {
        while (i < line.size() && line[i] != ' ') value.push_back(line[i++]);
      }
      e[key] = value;
    }
    if (e.count("event") && e["event"] == name) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zuvo::setters_test
