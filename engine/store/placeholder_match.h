#pragma once
// Whether a local placeholder (a row standing for a server copy: a sent
// message's local copy, a moved row) and a message of the server are the
// same message. Used by the start-up repair and by the IMAP sync, which both
// replace a placeholder by its server copy. An import is no placeholder.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/records/message.h"

namespace orvane {

// The address of a sender text: the text trimmed of spaces and tabs, cut to
// what lies between its last "<" and a final ">" when it has both, ASCII
// letters lower-cased.
std::string sender_address_key(const std::string& from);

// How well candidate matches placeholder; lower is better, -1 no match:
// 0 for equal non-empty Message-IDs; otherwise, with equal subjects and
// sender addresses, 1 when either Message-ID is missing and 2 when both
// differ but the dates lie at most two hours apart. distance, when given,
// receives the seconds between the dates (0 for rank 0, the largest int64
// when a date does not parse, -1 when the subjects or senders differ).
// Reads subject, from, date_iso and message_id only; symmetric.
int placeholder_match_rank(const Message& placeholder, const Message& candidate,
                           int64_t* distance);

// Pairs placeholders with their server copies among the candidates,
// deciding for all of them together, each candidate taken once; for each
// placeholder the index of its copy, -1 when it has none. A placeholder
// whose Message-ID a candidate carries takes that candidate, whatever the
// others could take. The rest may take a candidate by subject, sender and
// date (ranks 1 and 2), the best pairs first (lowest rank, then smallest
// distance, then the earlier placeholder and candidate), but only one that
// may_guess allows and whose Message-ID no placeholder carries: such a
// candidate is another message, not a copy whose Message-ID the server
// rewrote. may_guess is asked only about candidates a placeholder could
// take so. A sent copy whose Sent copy the engine files (origin sent)
// takes only a candidate carrying its Message-ID: the server has no other
// copy of it.
std::vector<int> placeholder_pairs(const std::vector<Message>& placeholders,
                                   const std::vector<Message>& candidates,
                                   const std::function<bool(const Message&)>& may_guess);

}  // namespace orvane
