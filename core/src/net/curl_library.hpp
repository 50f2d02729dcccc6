#pragma once
// libcurl, loaded when the first HTTP client is made rather than when the program starts.
// Loading libcurl and the two dozen libraries it depends on costs more than everything
// else a short command does (--version, the IB back end, the local commands); the program
// pays it only once it speaks HTTP.

#include <curl/curl.h>

#include <expected>
#include <string>

#include "tollvane/error.hpp"

namespace tollvane::net {

// The libcurl functions this program calls.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, loaded and globally initialised on the first call (from any thread, once);
// later calls give the same answer. An error names the library and what the loader said.
Result<const CurlLibrary*> curl_library();

}  // namespace tollvane::net
