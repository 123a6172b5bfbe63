#pragma once
// What every command that answers with a page of messages shares: the page
// size it reads, the head views it answers with (each decorated with the
// message's tags) and its answer when the store cannot give the page.

#include <string>
#include <vector>

#include "commands/arg_reader.h"
#include "commands/command.h"

namespace orvane {

// The largest page a client gets. A larger or negative "limit" gets this
// many: an unbounded page could hold a whole mailbox, and its tag query
// more ids than SQLite binds.
constexpr int kMaxPageLimit = 1000;

// The "limit" of the arguments (def when absent), held within 0 and
// kMaxPageLimit.
int read_page_limit(ArgReader& in, int def);

// The head views of the page, in its order; a message carrying tags gets
// "tags" (in byte order) and one without has no such key. The tags of the
// whole page come from one store query. ok is false when that query failed.
json attach_tags(Store& store, const std::vector<Message>& page, bool& ok);

// The refusal of a listing, or of a command on one message, whose store
// read failed: "local", worth another try, naming the account (when
// known). Never "message not found": the message may well be there.
json page_read_failed(const CommandCall& call, const std::string& account_id);

}  // namespace orvane
