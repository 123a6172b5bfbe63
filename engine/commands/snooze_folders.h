#pragma once
// Where snooze_message and unsnooze_message move mail: the account's snooze
// folder and its inbox, among the folders the store knows. The agent
// gateway tests the same folders before it lets an agent's snooze move
// anything.

#include <string>

#include "store/store.h"

namespace orvane {

// The account's folder whose special use contains "Snoozed", else one named
// "Snoozed" or "稍后处理" (the last path component); empty when none is.
std::string snooze_folder(Store& store, const std::string& account_id);

// The account's folder whose special use contains "Inbox", else one named
// "INBOX" or "Inbox"; empty when none is.
std::string inbox_folder(Store& store, const std::string& account_id);

}  // namespace orvane
