#pragma once
// The loopback Radicale server of the peer harness, as the DAV tests use it:
// a client for its test user and collections of their own for each test,
// since every test program shares the one server.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "dav/dav_client.h"
#include "peers/peers_env.h"

namespace orvane::testing {

inline std::string radicale_url() { return peers::value("RADICALE_URL"); }

// The test user's home collection, "/alice/".
inline std::string radicale_home() { return "/" + peers::value("RADICALE_USER") + "/"; }

inline CalDav radicale_client(const std::string& base = radicale_url()) {
  return CalDav(base, peers::value("RADICALE_USER"), peers::value("RADICALE_PASSWORD"), false);
}

// A collection name no other test or run uses.
inline std::string unique_name(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Makes a calendar under the test user's home; returns its path ("/alice/x/").
inline std::string make_calendar(const std::string& stem, const std::string& display_name = "") {
  std::string path = radicale_home() + unique_name(stem) + "/";
  std::string name;
  for (char c : display_name.empty() ? stem : display_name) name += c == '&' ? "&amp;" : std::string(1, c);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
      "<D:displayname>" + name + "</D:displayname>"
      "<C:supported-calendar-component-set><C:comp name=\"VEVENT\"/></C:supported-calendar-component-set>"
      "</D:prop></D:set></C:mkcalendar>";
  // The client sends bodies only with the methods the sync code uses, so
  // MKCALENDAR goes out through libcurl directly.
  CURL* curl = curl_easy_init();
  std::string url = radicale_url() + path;
  std::string userpwd = peers::value("RADICALE_USER") + ":" + peers::value("RADICALE_PASSWORD");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/xml");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "MKCALENDAR");
  curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, wr_cb);
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 201) << answer;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return path;
}

// A one-event calendar resource.
inline std::string vevent_text(const std::string& uid, const std::string& summary,
                               const std::string& dtstart = "20260301T090000Z",
                               const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//orvane tests//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + dtstart + "\r\nDURATION:PT1H\r\nSUMMARY:" +
         summary + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace orvane::testing
