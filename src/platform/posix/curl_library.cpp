/*
 * Opens libcurl with dlopen and fills a table of function pointers from its symbols.
 * load_curl_library does this for whatever name it is given, afresh on each call; curl_library
 * runs it once for CURL_LIBRARY_NAME, starts libcurl through the new table and keeps the outcome
 * for the whole process. A failure at either step becomes an Unavailable error that carries the
 * reason.
 */
#include "platform/posix/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace brisvane::posix {

namespace {

std::unexpected<HttpError> unavailable(const char* name, const char* reason) {
  return http_error(HttpErrorKind::Unavailable, std::string("cannot load ") + name + ", which downloads need: " +
                                                    (reason != nullptr ? reason : "no reason given"));
}

// Points `call` at the library's symbol `symbol`; false when the library has none.
template <typename Call>
bool resolve(void* handle, const char* symbol, Call& call) {
  // Clears an older error, so that a dlerror() after a failed lookup tells of this symbol.
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) return false;
  call = reinterpret_cast<Call>(address);
  return true;
}

}  // namespace

HttpResult<CurlLibrary> load_curl_library(const char* name) {
  // RTLD_NOW makes a library with unresolvable functions fail here, not at some later call;
  // RTLD_LOCAL keeps its symbols out of other libraries' lookups.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return unavailable(name, dlerror());
  CurlLibrary library;
  // The chain stops at the first missing symbol: another resolve would clear the message that the
  // failure branch reads.
  const bool resolved = resolve(handle, "curl_global_init", library.global_init) &&
                        resolve(handle, "curl_easy_init", library.easy_init) &&
                        resolve(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                        resolve(handle, "curl_easy_setopt", library.easy_setopt) &&
                        resolve(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                        resolve(handle, "curl_easy_strerror", library.easy_strerror) &&
                        resolve(handle, "curl_easy_header", library.easy_header) &&
                        resolve(handle, "curl_multi_init", library.multi_init) &&
                        resolve(handle, "curl_multi_cleanup", library.multi_cleanup) &&
                        resolve(handle, "curl_multi_add_handle", library.multi_add_handle) &&
                        resolve(handle, "curl_multi_remove_handle", library.multi_remove_handle) &&
                        resolve(handle, "curl_multi_perform", library.multi_perform) &&
                        resolve(handle, "curl_multi_poll", library.multi_poll) &&
                        resolve(handle, "curl_multi_info_read", library.multi_info_read) &&
                        resolve(handle, "curl_slist_append", library.slist_append) &&
                        resolve(handle, "curl_slist_free_all", library.slist_free_all);
  if (!resolved) {
    // The reason is taken before dlclose, which may set its own.
    auto failure = unavailable(name, dlerror());
    dlclose(handle);
    return failure;
  }
  // The handle is dropped without dlclose, which could unmap the code these pointers lead to.
  return library;
}

HttpResult<const CurlLibrary*> curl_library() {
  // A function-local static: the first caller loads, any other waits for it.
  static const HttpResult<CurlLibrary> loaded = []() -> HttpResult<CurlLibrary> {
    auto library = load_curl_library(CURL_LIBRARY_NAME);
    if (!library) return library;
    const CURLcode code = library->global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      return http_error(HttpErrorKind::Unavailable,
                        std::string("cannot start ") + CURL_LIBRARY_NAME + ": " + library->easy_strerror(code));
    }
    return library;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static, so callers share one table and must not free it.
  return &*loaded;
}

}  // namespace brisvane::posix
