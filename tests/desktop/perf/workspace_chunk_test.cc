// The page's start script stays small: the workspace's libraries (the editor,
// the Markdown renderer, the sanitiser) come as a chunk the script imports on
// demand, and the embedded asset table serves that chunk and every module it
// pulls in, as scripts the page policy admits.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "desktop/context/asset_table.h"
#include "desktop/context/context.h"

namespace zuvo::desktop {
namespace {

// The relative modules a bundled script imports, statically or on demand.
std::vector<std::string> imports_of(const std::string& js) {
  static const std::regex kImport(R"re(\bimport\s*(?:[^'"();]*?\bfrom\s*)?\(?\s*["'](\.\.?/[^"']+)["'])re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(js.begin(), js.end(), kImport); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(WorkspaceChunk, StartScriptIsSmallAndEveryChunkIsServed) {
  AssetProvider assets(embedded_assets());
  auto main_js = assets.get("/assets/main.js");
  ASSERT_TRUE(main_js);
  // The start script holds none of the workspace's libraries.
  EXPECT_EQ(main_js->find("DOMPurify"), std::string::npos);
  EXPECT_EQ(main_js->find("cm-editor"), std::string::npos);
  EXPECT_LT(main_js->size(), 400u * 1024);
  EXPECT_NE(main_js->find("import(\"./"), std::string::npos) << "no chunk loaded on demand";

  // Every module reachable from the start script is served as a script.
  std::set<std::string> seen;
  std::vector<std::string> todo{"assets/main.js"};
  bool editor_found = false;
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    if (!seen.insert(path).second) continue;
    auto served = assets.serve(path, kContentSecurityPolicy);
    ASSERT_TRUE(served) << path;
    ASSERT_EQ(served->key, "/" + path) << path << " fell back to another file";
    EXPECT_EQ(served->mime, "text/javascript") << path;
    if (served->body.find("cm-editor") != std::string::npos) editor_found = true;
    for (const auto& ref : imports_of(served->body)) {
      ASSERT_TRUE(ref.starts_with("./")) << path << " imports " << ref;
      todo.push_back("assets/" + ref.substr(2));
    }
  }
  EXPECT_TRUE(editor_found) << "the editor is in no chunk the start script reaches";
  EXPECT_GT(seen.size(), 1u);

  // The page policy loads scripts from the page's own origin.
  auto page = assets.serve("index.html", kContentSecurityPolicy);
  ASSERT_TRUE(page && page->csp);
  EXPECT_NE(page->csp->find("script-src 'self'"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::desktop
