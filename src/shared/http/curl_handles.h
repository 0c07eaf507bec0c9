/*
 * Ties libcurl's C handles to scopes, so that early returns free them too; unique_ptr skips the
 * deleter for null.
 */
#pragma once

#include <curl/curl.h>

#include <memory>

/// Owners of libcurl's handles, each freed by its own cleanup call.
namespace shared::http {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// Easy handles are to be removed from the multi handle before it is cleaned up.
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
// Frees the whole chain, which curl does not copy when given it as headers, so it must outlive the
// transfer.
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ListHandle = std::unique_ptr<curl_slist, ListDeleter>;

}  // namespace shared::http
