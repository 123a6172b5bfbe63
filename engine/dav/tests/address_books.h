#pragma once
// Address books and cards on the loopback Radicale server for the CardDAV
// tests. Collections are never removed: test programs run side by side and
// each may be listing the test user's books at any moment.

#include <string>

#include "dav/tests/radicale.h"

namespace orvane::testing {

// Makes an address book under the test user's home with an extended MKCOL;
// returns its path ("/alice/x/").
inline std::string make_address_book(const std::string& stem, const std::string& display_name,
                                     const std::string& description = "") {
  std::string path = radicale_home() + unique_name(stem) + "/";
  create_collection(radicale_url(), path, peers::value("RADICALE_USER"), peers::value("RADICALE_PASSWORD"),
                    "MKCOL", mkcol_address_book_body(display_name, description));
  return path;
}

inline std::string vcard_text(const std::string& uid, const std::string& fn,
                              const std::string& email = "") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + fn + "\r\nN:" + fn +
         ";;;;\r\n" + (email.empty() ? "" : "EMAIL;TYPE=work:" + email + "\r\n") +
         "END:VCARD\r\n";
}

}  // namespace orvane::testing
