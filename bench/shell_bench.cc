// bench-deps: zuvo_desktop_lib
// Start-up of the headless application up to the first page served, and
// serving the start page plus its module preloads from the Brotli table.
#include <benchmark/benchmark.h>

#include <regex>

#include "desktop/context/context.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/shell.h"

using namespace zuvo::desktop;

// `app` is local to the loop body, so each iteration assembles a new application and its teardown
// is timed too.
static void BM_ColdStartToFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    auto app = assemble_app(std::make_unique<HeadlessWindowLayer>(), AppFolders{}, {"zuvo_desktop"});
    if (!app) state.SkipWithError(app.error().c_str());
    auto page = (*app)->context().assets.serve("index.html", (*app)->context().config.csp);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ColdStartToFirstPage)->Unit(benchmark::kMillisecond);

// The preload paths are collected once before the loop, leaving only the serving to be timed.
static void BM_ServeIndexAndPreloads(benchmark::State& state) {
  AssetProvider assets(embedded_assets());
  auto index = assets.get("/index.html");
  std::vector<std::string> preloads;
  // The capture starts after the leading slash, so href="/app.js" yields "app.js", the same
  // slashless form that serve() gets for "index.html".
  std::regex link(R"re(<(?:link rel="modulepreload"|script type="module") (?:href|src)="/([^"]+)")re");
  for (std::sregex_iterator it(index->begin(), index->end(), link), end; it != end; ++it)
    preloads.push_back((*it)[1]);
  // Adds up body sizes over all iterations, so the total is reported without multiplying by the
  // iteration count.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = assets.serve("index.html", kContentSecurityPolicy);
    bytes += page->body.size();
    for (const auto& p : preloads) bytes += assets.serve(p, kContentSecurityPolicy)->body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The extra one is the start page itself.
  state.counters["files"] = static_cast<double>(preloads.size() + 1);
}
BENCHMARK(BM_ServeIndexAndPreloads);
