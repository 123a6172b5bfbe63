#pragma once
// Making collections on the loopback DAV servers for the tests. The engine's
// client sends bodies only with the methods the engine uses, so MKCALENDAR
// and the extended MKCOL go out through libcurl directly.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "store/base/ids.h"

namespace orvane::testing {

// A collection name no other test of the run uses, on servers every test
// program shares for the whole run: drawn at random, since process ids
// come round again within a run.
inline std::string unique_name(const std::string& stem) { return make_id(stem); }

inline std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}

// Sends method with an XML body to server_url + path; expects 201.
inline void create_collection(const std::string& server_url, const std::string& path,
                              const std::string& user, const std::string& password,
                              const std::string& method, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string url = server_url + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/xml");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 201) << method << " " << url;
}

inline std::string mkcalendar_body(const std::string& display_name) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
         "<D:displayname>" + xml_text(display_name) + "</D:displayname>"
         "<C:supported-calendar-component-set><C:comp name=\"VEVENT\"/></C:supported-calendar-component-set>"
         "</D:prop></D:set></C:mkcalendar>";
}

inline std::string mkcol_address_book_body(const std::string& display_name,
                                           const std::string& description = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop>"
         "<D:resourcetype><D:collection/><C:addressbook/></D:resourcetype>"
         "<D:displayname>" + xml_text(display_name) + "</D:displayname>"
         "<C:addressbook-description>" + xml_text(description) + "</C:addressbook-description>"
         "</D:prop></D:set></D:mkcol>";
}

}  // namespace orvane::testing
