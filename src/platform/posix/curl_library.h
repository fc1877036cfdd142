// libcurl, opened at run time rather than linked: the application library needs only the C
// library, and a program that never downloads runs where libcurl is not installed.
// <curl/curl.h> gives the types and constants; every call goes through these pointers.
#pragma once

#include <curl/curl.h>

#include "platform/http_client.h"

namespace brisvane::posix {

// The library downloads open, as Debian's libcurl4 packages name it.
inline constexpr const char* CURL_LIBRARY_NAME = "libcurl.so.4";

// The libcurl calls the HTTP client makes, each typed as curl.h declares it (setopt and
// getinfo stay variadic: their arguments must have the types libcurl reads).
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_header) easy_header = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Opens the shared library `name` and resolves every call above, or none: a library that lacks
// one (a libcurl older than 7.83 has no curl_easy_header) fails as a whole, with Unavailable
// and "cannot load {name}, which downloads need: {the loader's reason}". It does not
// initialise libcurl, and a library it opened stays open.
HttpResult<CurlLibrary> load_curl_library(const char* name);

// CURL_LIBRARY_NAME, opened and initialised (curl_global_init) once per process, on first use
// from any thread; later calls give the same library, or the same failure.
HttpResult<const CurlLibrary*> curl_library();

}  // namespace brisvane::posix
