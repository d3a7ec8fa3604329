// libcurl, opened on first use (see dynlib.h). Members carry curl's names
// without the "curl_" prefix: curl.h defines curl_easy_setopt as a macro, so
// the full name cannot be a member that is called.
//
//     if (DynLibraryLoad(&gCurlLibrary) < 0) return ...;  // the feature's error
//     CURL* curl = gCurl.easy_init();
//
// Loading runs curl_global_init once; DynLibraryStop(&gCurlLibrary) runs
// curl_global_cleanup when it was started. A further call is one more
// member and one more row in curlapi.cpp.
#pragma once
#include <curl/curl.h>

#include "base/dynlib.h"

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

extern CurlApi gCurl;
extern DynLibrary gCurlLibrary;
