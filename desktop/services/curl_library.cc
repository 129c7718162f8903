// libcurl, opened on first use.
#include "desktop/services/curl_library.h"

#include <dlfcn.h>

namespace zuvo::desktop {
namespace {

// The run-time name of the library the header belongs to (soname version 4).
constexpr const char* kCurlSoname = "libcurl.so.4";

// Looks up one entry point and stores it in slot with the type the header gives it. missing is
// written only on failure, so in a chain joined by && it names the first symbol not found.
template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (!slot) missing = name;
  return slot != nullptr;
}

Result<CurlLibrary, std::string> open_curl() {
  // Kept open for the life of the process: the library has global state.
  void* handle = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, and building a string from null is undefined, so the library name
    // stands in.
    const char* why = ::dlerror();
    return std::unexpected(std::string("the HTTP library could not be loaded: ") + (why ? why : kCurlSoname));
  }
  CurlLibrary lib;
  std::string missing;
  // Kept out of CurlLibrary because it is called only here, once, before a caller gets the table.
  decltype(&::curl_global_init) global_init = nullptr;
  // Each name must match its slot: the cast in bind hides a mix-up from the compiler.
  const bool bound = bind(handle, "curl_global_init", global_init, missing) &&
                     bind(handle, "curl_easy_init", lib.easy_init, missing) &&
                     bind(handle, "curl_easy_setopt", lib.easy_setopt, missing) &&
                     bind(handle, "curl_easy_perform", lib.easy_perform, missing) &&
                     bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing) &&
                     bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing) &&
                     bind(handle, "curl_easy_strerror", lib.easy_strerror, missing) &&
                     bind(handle, "curl_url", lib.url, missing) && bind(handle, "curl_url_set", lib.url_set, missing) &&
                     bind(handle, "curl_url_get", lib.url_get, missing) &&
                     bind(handle, "curl_url_cleanup", lib.url_cleanup, missing) &&
                     bind(handle, "curl_free", lib.free, missing);
  if (!bound) return std::unexpected("the HTTP library lacks " + missing);
  // Runs after binding, so easy_strerror can already explain a failure.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return std::unexpected(std::string("the HTTP library did not initialise: ") + lib.easy_strerror(rc));
  return lib;
}

}  // namespace

const Result<CurlLibrary, std::string>& curl_library() {
  // A function-local static is initialised once even when threads race here. A failure is kept as
  // well, so installing the library later has no effect until a restart.
  static const Result<CurlLibrary, std::string> library = open_curl();
  return library;
}

}  // namespace zuvo::desktop
