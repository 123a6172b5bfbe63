#pragma once
// Address books and cards on the loopback Radicale server for the CardDAV
// tests. Collections are never removed: test programs run side by side and
// each may be listing the test user's books at any moment.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "dav/tests/radicale.h"

namespace orvane::testing {

// Makes an address book under the test user's home with an extended MKCOL;
// returns its path ("/alice/x/").
inline std::string make_address_book(const std::string& stem, const std::string& display_name,
                                     const std::string& description = "") {
  std::string path = radicale_home() + unique_name(stem) + "/";
  auto escaped = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
    return out;
  };
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop>"
      "<D:resourcetype><D:collection/><C:addressbook/></D:resourcetype>"
      "<D:displayname>" + escaped(display_name) + "</D:displayname>"
      "<C:addressbook-description>" + escaped(description) + "</C:addressbook-description>"
      "</D:prop></D:set></D:mkcol>";
  // The engine's client sends bodies only with the methods the engine
  // uses, so the extended MKCOL goes out through the library directly.
  CURL* curl = curl_easy_init();
  std::string url = radicale_url() + path;
  std::string user = peers::value("RADICALE_USER");
  std::string password = peers::value("RADICALE_PASSWORD");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/xml");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "MKCOL");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) {
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 201) << "MKCOL " << path;
  return path;
}

inline std::string vcard_text(const std::string& uid, const std::string& fn,
                              const std::string& email = "") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + fn + "\r\nN:" + fn +
         ";;;;\r\n" + (email.empty() ? "" : "EMAIL;TYPE=work:" + email + "\r\n") +
         "END:VCARD\r\n";
}

}  // namespace orvane::testing
