#pragma once
// The tools the gateway knows, each in exactly one table, and the ranking of
// access tiers. Each table is built once, on first use, and never changes;
// maps and sets iterate in byte order of the tool name, which is the order
// list_tools shows them in.

#include <map>
#include <set>
#include <string>

namespace orvane {

// "none" 0, "read" 1, "organize" 2, "send" 3; any other text 0. A tool
// needs its tier or a higher one.
int tier_rank(const std::string& tier);

// Deletions of any kind: refused to every agent whatever its tier.
const std::set<std::string>& never_permitted_tools();
// Writes agents are not offered (folders, contacts, calendar events).
const std::set<std::string>& unavailable_tools();
// Tool name -> the engine command it runs.
const std::map<std::string, std::string>& read_tools();
const std::map<std::string, std::string>& organize_tools();
const std::set<std::string>& send_tools();

}  // namespace orvane
