/*
 * Fills gCurl with libcurl's entry points when the library is loaded, so curl is called through
 * these pointers only after a successful load.
 */
#include "base/curlapi.h"

CurlApi gCurl;

namespace {

const DynSymbol kCurlSymbols[] = {
    DYN_SYMBOL(gCurl, global_init, "curl_global_init"),
    DYN_SYMBOL(gCurl, global_cleanup, "curl_global_cleanup"),
    DYN_SYMBOL(gCurl, easy_init, "curl_easy_init"),
    DYN_SYMBOL(gCurl, easy_setopt, "curl_easy_setopt"),
    DYN_SYMBOL(gCurl, easy_perform, "curl_easy_perform"),
    DYN_SYMBOL(gCurl, easy_cleanup, "curl_easy_cleanup"),
    DYN_SYMBOL(gCurl, easy_strerror, "curl_easy_strerror"),
    DYN_SYMBOL(gCurl, slist_append, "curl_slist_append"),
    DYN_SYMBOL(gCurl, slist_free_all, "curl_slist_free_all"),
    {nullptr, nullptr},
};

// The OpenSSL build first; the GnuTLS one has the same interface.
const char* const kCurlNames[] = {"libcurl.so.4", "libcurl-gnutls.so.4", nullptr};

// Calls through gCurl, so the symbols must be bound before this runs. A curl code other than
// CURLE_OK is turned into a result by ErrorCurl.
ResultCode CurlStart() {
  CURLcode code = gCurl.global_init(CURL_GLOBAL_ALL);
  return code == CURLE_OK ? ResultOk : ErrorCurl(code);
}

void CurlStop() { gCurl.global_cleanup(); }

}  // namespace

DynLibrary gCurlLibrary = {"libcurl", kCurlNames, kCurlSymbols, CurlStart, CurlStop, 0, 0, nullptr};
