#pragma once
// How a calendar event or contact card made here is named on its server:
// the UID it is given when the client brings none, and the href of its
// resource, spelled as servers list it (href_normal_form).

#include <functional>
#include <string>

namespace orvane {

// Generated UIDs name no real host.
inline constexpr char kUidDomain[] = "@orvane.local";

// The href of a new resource for uid in the collection at collection_path:
// the path, the UID with every byte but letters, digits, "-", ".", "_" and
// "@" made "_", and extension (".ics", ".vcf"). Two UIDs may make the same
// name ("a b", "a_b"); when taken says that name is in use, a made-up one
// is used instead, so that a new resource never takes the place of another.
std::string new_resource_href(const std::string& collection_path, const std::string& uid,
                              const std::string& extension,
                              const std::function<bool(const std::string& href)>& taken);

// A made-up name beside href, in the same collection and with the same
// extension: for a new resource whose name another resource on the server
// turned out to hold.
std::string fresh_resource_href(const std::string& href);

}  // namespace orvane
