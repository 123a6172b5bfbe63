#pragma once
// The loopback Xandikos servers of the peer harness, as the DAV tests use
// them: the main one behind the harness's Basic-auth proxy (collections of
// their own for each test, since test programs share it), and the bulk
// instances, each for one test that syncs thousands of members.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dav/dav_client.h"
#include "dav/tests/dav_collections.h"
#include "peers/peers_env.h"

namespace orvane::testing {

inline std::string xandikos_url() { return peers::value("XANDIKOS_URL"); }

// The fixed principal's homes.
const char kXandikosCalendars[] = "/user/calendars/";
const char kXandikosBooks[] = "/user/contacts/";
// The collections every instance starts with.
const char kXandikosDefaultCalendar[] = "/user/calendars/calendar/";
const char kXandikosDefaultBook[] = "/user/contacts/addressbook/";

inline CalDav xandikos_client(const std::string& base = xandikos_url()) {
  return CalDav(base, peers::value("XANDIKOS_USER"), peers::value("XANDIKOS_PASSWORD"), false);
}

// Makes a calendar (or, with book set, an address book) on the main
// instance; returns its path ("/user/calendars/x/").
inline std::string make_xandikos_collection(const std::string& stem, bool book = false) {
  std::string path = std::string(book ? kXandikosBooks : kXandikosCalendars) + unique_name(stem) + "/";
  create_collection(xandikos_url(), path, peers::value("XANDIKOS_USER"), peers::value("XANDIKOS_PASSWORD"),
                    book ? "MKCOL" : "MKCALENDAR",
                    book ? mkcol_address_book_body(stem) : mkcalendar_body(stem));
  return path;
}

// Writes count members (kind "event" or "card") named stem-i straight into
// the collection at path under the data folder data_dir, in one commit;
// version goes into every member's text, and each carries pad bytes of
// description (events) or photo (cards).
inline void seed_xandikos(const std::string& data_dir, const std::string& path, const std::string& kind,
                          int count, const std::string& stem, const std::string& version, int pad = 0) {
  std::string command = "/usr/bin/python3 '" + peers::value("XANDIKOS_SEED") + "' '" + data_dir + path + "' " +
                        kind + " " + std::to_string(count) + " '" + stem + "' '" + version + "' " +
                        std::to_string(pad);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace orvane::testing
