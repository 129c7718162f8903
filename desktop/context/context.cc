// The generated application context the host is built from.
#include "desktop/context/context.h"

#include <pthread.h>

#include <cstring>

namespace zuvo::desktop {

// The adjacent literals join into one string, so each piece but the last ends in a space that
// keeps the directives apart.
const std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: attachment: http://attachment.localhost data: blob:; "
    "media-src 'self' attachment: http://attachment.localhost blob:; object-src 'none'; "
    "connect-src 'self' ipc: http://ipc.localhost attachment: http://attachment.localhost; "
    "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "frame-src 'self' attachment: http://attachment.localhost blob:; worker-src 'self' blob:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

// Takes decimal digits and nothing else, and refuses a leading zero unless the number is "0"
// itself: "12" gives 12, while "012" and "+1" fail. After a failure `out` may hold the digits read
// so far.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Leaves room for any next digit, so the step below cannot wrap. The largest number that
    // passes is 18446744073709551609, a little under UINT64_MAX.
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Walks the dot-separated parts; each must be non-empty and made of ASCII letters, digits or
// hyphens, so "a..b" and "a." fail. With numeric_rule an all-digit part may not start with a zero:
// "01" fails while "0" and "01a" pass.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may itself contain a hyphen, which the pre-release
  // search would otherwise take: in "1.2.3+a-b" the build is "a-b" and there is no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::unexpected("invalid build metadata");
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::unexpected("invalid pre-release");
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::unexpected("expected three numbers");
    std::string_view num = rest.substr(0, dot);
    if (!parse_number(num, *parts[i])) return std::unexpected("invalid version number");
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

Result<std::shared_ptr<AppContext>, std::string> build_generated_context(const AssetTable& assets) {
  auto version = parse_semver(kVersionText);
  if (!version) return std::unexpected("called `Result::unwrap()` on an `Err` value: " + version.error());
  auto access_manifests = ManifestTable::build();
  auto access = CommandAccessTable::build(access_manifests);
  if (!access) return std::unexpected(std::string("the command access table did not resolve"));
  // The braces fill AppContext in the order of its fields. An icon that does not load leaves
  // default_icon empty and does not fail the build, unlike the version and the access table.
  auto ctx = std::shared_ptr<AppContext>(new AppContext{
      AppConfig{}, PackageInformation{}, std::move(access_manifests), std::move(access),
      AssetProvider(assets), load_default_window_icon()});
  ctx->config.windows.push_back(WindowDeclaration{});
  ctx->config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"};
  ctx->config.external_bin = {"binaries/zuvo", "binaries/zuvo-mcp", "binaries/zuvo-tor",
                              "binaries/zuvo-clipper-host"};
  ctx->config.plugin_settings = Json::object();
  ctx->config.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"zuvo"}}}}};
  // Public half of the project's release-signing key (minisign).
  ctx->config.plugin_settings["updater"] = {
      {"pubkey",
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODNBRUQ2RTExQzZCNEIyNQpSV1FsUzJzYzRkYXVnd2pLR09zL0tGR0I0Y3Z6eldBRm5zZWRuUVdpYjkyR1ZlMmZxaklYSVpkego="},
      {"requireSignedVersion", true}};
  ctx->package.version = *version;
  ctx->package.description = "Zuvo \xE2\x80\x94 end-to-end-encrypted markdown notes desktop client";
  return ctx;
}

namespace {

// Carries the input and the answer across the thread. assets is borrowed from the caller; result
// is an error with an empty text until run_build replaces it.
struct BuildJob {
  const AssetTable* assets;
  Result<std::shared_ptr<AppContext>, std::string> result = std::unexpected(std::string());
};

void* run_build(void* p) {
  auto* job = static_cast<BuildJob*>(p);
  job->result = build_generated_context(*job->assets);
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<AppContext>, std::string> build_context_on_big_stack(const AssetTable& assets) {
  // The thread works on this local through a pointer, so once it has started the function must not
  // return before the join.
  BuildJob job{&assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_build, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "context-build");
  // The join also makes the thread's write to job.result visible here, so the result needs no
  // lock.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace zuvo::desktop
