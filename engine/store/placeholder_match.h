#pragma once
// Whether a local placeholder of a sent message (the copy stored when it was
// sent, with a negative UID and no bodies) and a message fetched from the
// server's Sent folder are the same message. Used by the start-up repair and
// by the IMAP sync, which both replace a placeholder by its server copy.

#include <cstdint>
#include <set>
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

// Index of the best match for placeholder among the candidates whose ids
// are not in used: lowest rank, then smallest distance, the first of equals;
// -1 when none matches.
int placeholder_best_match(const Message& placeholder, const std::vector<Message>& candidates,
                           const std::set<std::string>& used);

}  // namespace orvane
