#pragma once
// The one spelling under which the store keeps and compares the href of a
// DAV resource or collection. Servers spell one name in several ways: a
// letter or digit percent-encoded or not, hex digits in either case, "@"
// raw or as "%40". Compared as raw text, the resource the engine wrote and
// the one its server lists under another spelling would be two.

#include <string>

namespace orvane {

// href with every percent-encoded unreserved character (letters, digits,
// "-", ".", "_", "~") decoded, "@" written "%40" (as servers list it), and
// the hex digits of every other escape in upper case. Of an absolute URL
// only the part from the path on changes; nothing else is touched.
std::string href_normal_form(const std::string& href);

}  // namespace orvane
