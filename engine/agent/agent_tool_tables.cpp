/*
 * Answers questions about tiers and tool names from function-local statics, which C++ initialises
 * once even when several threads make the first call together. Each table function returns a const
 * reference to its own table, so callers share one copy and must not expect to change it. The read
 * and organize tables are maps because a tool's name can differ from the command it runs.
 */
#include "agent/agent_tool_tables.h"

namespace orvane {

// The match is exact and case-sensitive: "Read" or an empty text ranks 0, like "none".
int tier_rank(const std::string& tier) {
  if (tier == "read") return 1;
  if (tier == "organize") return 2;
  if (tier == "send") return 3;
  return 0;
}

const std::set<std::string>& never_permitted_tools() {
  static const std::set<std::string> tools{
      "delete_message", "delete_folder",  "delete_contact", "delete_calendar_event",
      "delete_draft",   "delete_address_book", "empty_trash",
  };
  return tools;
}

const std::set<std::string>& unavailable_tools() {
  static const std::set<std::string> tools{
      "create_folder",  "rename_folder",         "create_contact",
      "update_contact", "create_calendar_event", "update_calendar_event",
  };
  return tools;
}

const std::map<std::string, std::string>& read_tools() {
  static const std::map<std::string, std::string> tools{
      {"list_folders", "list_folders"},
      {"list_messages", "list_messages"},
      {"search_messages", "search"},
      {"get_message", "get_message"},
      {"list_contacts", "list_contacts"},
      {"get_contact", "get_contact"},
      {"list_calendar_events", "list_calendar_events"},
  };
  return tools;
}

const std::map<std::string, std::string>& organize_tools() {
  // archive_message and move_message both run move_message, so the command alone does not tell
  // which tool was called.
  static const std::map<std::string, std::string> tools{
      {"set_flags", "set_flags"},
      {"move_message", "move_message"},
      {"archive_message", "move_message"},
      {"set_tags", "set_message_tags"},
      {"snooze_message", "snooze_message"},
      {"unsnooze_message", "unsnooze_message"},
  };
  return tools;
}

const std::set<std::string>& send_tools() {
  static const std::set<std::string> tools{
      "create_draft", "update_draft", "get_draft", "list_drafts", "send", "send_status",
  };
  return tools;
}

}  // namespace orvane
