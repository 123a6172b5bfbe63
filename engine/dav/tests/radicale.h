#pragma once
// The loopback Radicale server of the peer harness, as the DAV tests use it:
// a client for its test user and collections of their own for each test,
// since every test program shares the one server.

#include <fstream>
#include <string>

#include "dav/dav_client.h"
#include "dav/tests/dav_collections.h"
#include "peers/peers_env.h"

namespace orvane::testing {

inline std::string radicale_url() { return peers::value("RADICALE_URL"); }

// The test user's home collection, "/alice/".
inline std::string radicale_home() { return "/" + peers::value("RADICALE_USER") + "/"; }

inline CalDav radicale_client(const std::string& base = radicale_url()) {
  return CalDav(base, peers::value("RADICALE_USER"), peers::value("RADICALE_PASSWORD"), false);
}

// A user of the test's own, added to the users file the servers read at
// every login: its home ("/name/") lists only what the test makes there,
// so that a test whose collections fail on purpose, or hold thousands of
// members, slows or breaks no other test's sync.
struct RadicaleUser {
  std::string name;
  std::string password;
  std::string home() const { return "/" + name + "/"; }
};

inline RadicaleUser radicale_own_user(const std::string& stem) {
  RadicaleUser u{unique_name(stem), "pw-" + unique_name(stem)};
  std::string line = u.name + ":" + u.password + "\n";
  std::ofstream(peers::value("RADICALE_USERS_FILE"), std::ios::app) << line << std::flush;
  return u;
}

// Makes a calendar under the test user's home; returns its path ("/alice/x/").
inline std::string make_calendar(const std::string& stem, const std::string& display_name = "") {
  std::string path = radicale_home() + unique_name(stem) + "/";
  create_collection(radicale_url(), path, peers::value("RADICALE_USER"), peers::value("RADICALE_PASSWORD"),
                    "MKCALENDAR", mkcalendar_body(display_name.empty() ? stem : display_name));
  return path;
}

// A calendar resource holding body (its components, each line ending in
// CRLF).
inline std::string calendar_text(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//orvane tests//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// A one-event calendar resource.
inline std::string vevent_text(const std::string& uid, const std::string& summary,
                               const std::string& dtstart = "20260301T090000Z",
                               const std::string& extra = "") {
  return calendar_text("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + dtstart +
                       "\r\nDURATION:PT1H\r\nSUMMARY:" + summary + "\r\n" + extra + "END:VEVENT\r\n");
}

}  // namespace orvane::testing
