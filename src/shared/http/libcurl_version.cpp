/*
 * Compares releases as one packed number, 7.80.0 being 0x075000, read from the loaded library.
 */
#include "shared/http/libcurl_version.h"

#include <curl/curl.h>

namespace shared::http {

bool libcurl_is_at_least(unsigned major, unsigned minor, unsigned patch) {
  return curl_version_info(CURLVERSION_NOW)->version_num >= CURL_VERSION_BITS(major, minor, patch);
}

}  // namespace shared::http
