/*
 * Builds the href of a new resource from its collection, a cleaned uid and an extension, with a
 * generated name when that href is taken.
 */
#include "commands/new_resource.h"

#include "store/ids.h"

namespace orvane {

namespace {

// Works byte by byte: "a b/c" becomes "a_b_c", and a two-byte UTF-8 letter becomes "__".
std::string plain_name(const std::string& uid) {
  std::string name;
  for (char ch : uid) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '-' || ch == '.' || ch == '_' || ch == '@';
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
  std::string href = base + plain_name(uid) + extension;
  // Different uids can clean to one name, as "a/b" and "a_b" do.
  if (taken(href)) href = base + make_id("res") + extension;
  return href;
}

}  // namespace orvane
