/* An application with its own copies of what the Brisvane library holds inside: it defines
 * functions of zlib, libdeflate, zstd, bzip2, libsodium, OpenSSL's libcrypto and (as C) the C++
 * runtime's operator new and delete under their real names. A library that showed any of its
 * copies would fail to link beside it ("multiple definition"), or call these stand-ins, which
 * stop the program. Run as: own_codecs_app APP_ROOT, where a package waits in APP_ROOT/updata. */
#include <stdio.h>
#include <stdlib.h>

#include "brisvane_app.h"

#ifdef __cplusplus
extern "C" {
#endif

static void called(const char* name) {
  fprintf(stderr, "the library called the application's own %s\n", name);
  exit(3);
}

#define OWN(name) \
  void name(void); \
  void name(void) { called(#name); }
OWN(zlibVersion)
OWN(inflate)
OWN(inflateInit2_)
OWN(crc32)
OWN(libdeflate_crc32)
OWN(libdeflate_deflate_decompress)
OWN(ZSTD_versionNumber)
OWN(ZSTD_createDCtx)
OWN(ZSTD_decompressStream)
OWN(BZ2_bzlibVersion)
OWN(BZ2_bzDecompress)
OWN(sodium_init)
OWN(crypto_sign_verify_detached)
OWN(OPENSSL_init_crypto)
OWN(EVP_sha256)
OWN(EVP_DigestUpdate)
#ifndef __cplusplus
/* operator new(size_t) and operator delete(void*), as an allocator library replaces them. */
OWN(_Znwm)
OWN(_ZdlPv)
#endif

#ifdef __cplusplus
}
#endif

int main(int argc, char** argv) {
  brisvane_waiting waiting = BRISVANE_NOTHING_WAITS;
  brisvane_error error;
  if (argc != 2) {
    fprintf(stderr, "usage: own_codecs_app APP_ROOT\n");
    return 2;
  }
  if (brisvane_update_waiting(argv[1], &waiting, &error) != BRISVANE_OK) {
    fprintf(stderr, "brisvane_update_waiting failed: %s\n", error.message);
    return 1;
  }
  printf("waiting: %d\n", (int)waiting);
  return waiting == BRISVANE_PACKAGE_WAITS ? 0 : 1;
}
