/*
 * Joins collection path, name and extension into an href in normal form; the name comes from the
 * UID, or from make_id when that is taken or a sibling of an existing href is wanted.
 */
#include "dav/new_resource.h"

#include "store/base/ids.h"
#include "store/href.h"

namespace orvane {

namespace {

std::string plain_name(const std::string& uid) {
  std::string name;
  for (char ch : uid) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '-' || ch == '.' || ch == '_' || ch == '@';
    // Byte for byte: "a/b" becomes "a_b", adding no path segment, and a two-byte UTF-8 letter
    // becomes "__".
    name += plain ? ch : '_';
  }
  return name;
}

}  // namespace

std::string new_resource_href(const std::string& collection_path, const std::string& uid,
                              const std::string& extension,
                              const std::function<bool(const std::string& href)>& taken) {
  std::string base = collection_path;
  if (base.empty() || base.back() != '/') base += '/';
  std::string href = href_normal_form(base + plain_name(uid) + extension);
  // taken gets the normalized spelling, so it must compare hrefs in that form.
  if (taken(href)) href = href_normal_form(base + make_id("res") + extension);
  return href;
}

std::string fresh_resource_href(const std::string& href) {
  size_t slash = href.rfind('/');
  std::string base = slash == std::string::npos ? "" : href.substr(0, slash + 1);
  std::string name = href.substr(base.size());
  // Searched in the name alone, so a dot in the path doesn't count: "/v1.2/abc" has no extension,
  // "/v1.2/a.b.ics" has ".ics".
  size_t dot = name.rfind('.');
  return href_normal_form(base + make_id("res") + (dot == std::string::npos ? "" : name.substr(dot)));
}

}  // namespace orvane
