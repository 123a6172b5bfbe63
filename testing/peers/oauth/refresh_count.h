#pragma once
// How many refresh requests the harness's token endpoint has had for one
// user (see server.py): the way a test sees requests the engine made or
// did not make.

#include <curl/curl.h>

#include <string>

#include "peers/peers_env.h"
#include "store/base/json_util.h"

namespace orvane::peers {

// -1 when the endpoint could not be asked.
inline int oauth_refresh_count(const std::string& user) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return -1;
  std::string body;
  std::string url = value("OAUTH_COUNT_URL") + "?user=" + user;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t count, void* out) {
                     static_cast<std::string*>(out)->append(data, size * count);
                     return size * count;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return -1;
  return js_value(json::parse(body, nullptr, false), "count", -1);
}

}  // namespace orvane::peers
