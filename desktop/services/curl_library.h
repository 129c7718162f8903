// libcurl, opened the first time the updater needs it. The program itself
// does not link it: resolving it and the dozen libraries it brings (TLS,
// LDAP, SSH, RTMP and their own) at every start would delay the window for
// a check that runs rarely. A library that only a rarely used command needs
// is better opened the same way than linked (so are the tray library and
// the PDF stamper module); the program's link order and static archives are
// explained in desktop/CMakeLists.txt and cmake/Dependencies.cmake, and
// bench/webkit_one_page.cc is the bare page the cold start is measured
// against.
#pragma once

#include <curl/curl.h>

#include <string>

#include "protocol/result.h"

namespace zuvo::desktop {

// The entry points the updater uses, with the types of the installed header.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The library, opened and globally initialised once for the process; or why
// it could not be opened (no such file, a missing entry point, a failed
// initialisation). The answer is the same for the life of the process.
const Result<CurlLibrary, std::string>& curl_library();

}  // namespace zuvo::desktop
