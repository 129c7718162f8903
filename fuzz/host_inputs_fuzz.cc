// fuzz-deps: zuvo_desktop_lib
// Outside input the desktop host reads: the fetched release manifest, the
// attachment scheme's Range header and URI, the asset table's request path,
// the crash record left by a previous run and version texts. The first byte
// picks the reader; the rest is the input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/plugins/attachments/scheme_core.h"
#include "desktop/context/context.h"
#include "desktop/runtime/logging.h"
#include "desktop/services/updater.h"
#include "desktop/shell/core_runtime.h"

using namespace zuvo::desktop;

namespace {

const std::filesystem::path& crash_dir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/zuvo-fuzz-crash-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::filesystem::path(made ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      static const SemVer current = *parse_semver("1.4.2");
      auto offered = read_release_manifest(text, "linux-x86_64", current);
      // Only a newer release is offered.
      if (offered && *offered) {
        auto v = parse_semver((*offered)->version);
        if (v && compare_semver(*v, current) <= 0) std::abort();
      }
      break;
    }
    case 1: {
      for (uint64_t body : {uint64_t(0), uint64_t(1), uint64_t(4096), uint64_t(1) << 40}) {
        bool unsatisfiable = false;
        auto r = zuvo::attachments::parse_byte_range(text, body, unsatisfiable);
        if (r && (r->first > r->second || r->second >= body || unsatisfiable)) std::abort();
      }
      break;
    }
    case 2: {
      const std::string id = scheme_attachment_id(text);
      if (id.size() > text.size()) std::abort();
      break;
    }
    case 3: {
      static const AssetProvider assets(embedded_assets());
      auto served = assets.serve(text, kContentSecurityPolicy);
      if (served && served->key.empty()) std::abort();
      break;
    }
    case 4: {
      {
        std::ofstream f(crash_dir() / "crash.log", std::ios::binary | std::ios::trunc);
        f.write(text.data(), std::streamsize(text.size()));
      }
      (void)read_crash_record_time(crash_dir());
      break;
    }
    default: {
      auto a = parse_semver(text);
      static const SemVer b = *parse_semver("2.0.0-rc.1+build.5");
      if (a && compare_semver(*a, *a) != 0) std::abort();
      if (a && compare_semver(*a, b) != -compare_semver(b, *a)) std::abort();
      break;
    }
  }
  return 0;
}
