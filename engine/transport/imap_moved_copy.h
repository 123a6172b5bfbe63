#pragma once
// A move's copy in its destination, for imap_move: where a try may have
// put it, and what proves a copy there the moved message's own rather than
// a look-alike another client filed: the server's answer naming it; where
// the source no longer holds the message, its text as the store holds it;
// where the source still does, its bytes. Also the source's flags around a
// copy: what a copy made by an earlier try must take over, and a \Deleted
// mark no copy may carry. Each works on an open session and says which
// folder it leaves selected.

#include <libetpan/libetpan.h>

#include <cstdint>
#include <set>
#include <string>

#include "store/records/message.h"
#include "store/store.h"
#include "transport/imap_ops.h"

namespace orvane {

// The whole text (BODY.PEEK[], so \Seen stays as it is) of the UID in the
// selected folder, and its INTERNALDATE into date when given; false when
// it could not be fetched.
bool fetch_raw(mailimap* session, uint32_t uid, std::string& raw, std::string* date = nullptr);

// Whether uid of the selected folder holds the row's text, read as a sync
// reads it (text_is_rows): 1 it does, 0 it holds another text or is not
// there, -1 the server could not be asked.
int holds_rows_text(mailimap* session, uint32_t uid, const Message& row);

// What the destination holds of a message a try of a move may have put
// there.
enum class MovedCopy {
  unknown,  // the server could not be asked
  none,     // nothing of its look from the recorded floor on
  alike,    // messages of its look, none proven its copy
  proven,   // MovePlace::dest_uid is its copy
};

// In destination (selected), for a message gone from its folder: the copy
// the server named when it answered, while the destination holds it under
// the UIDVALIDITY it named; else the first message of the recorded look
// from the recorded floor on, under a UID no row of another message holds,
// whose text, read as a sync reads it, is the message's as stored. A
// message sent again under the same Message-ID, or another client's
// look-alike with other text, is never proven; one with the very text is
// as good as the copy, as the store then shows the server's message. Sets
// at.dest_uid (and at.dest_copy_row) only when proven.
MovedCopy find_moved_copy(mailimap* session, Store& store, const std::string& account_id,
                          const std::string& destination, const Message& message,
                          const MoveSent& sent, MovePlace& at);

// The copy an earlier try's COPY made of the message, which its folder
// (selected) still holds under uid: the one the server named when it
// answered, while the destination holds it; where no answer named one, a
// copy with the message's bytes, taken only where such copies outnumber
// the messages of those bytes that another device may have put there too
// (the twins the source held at that try, and the messages of its look the
// store holds elsewhere, then or now). at.dest_uid stays as it is when none
// is known; false when the server could not be asked. Ends with the
// source selected.
bool find_earlier_copy(mailimap* session, Store& store, const std::string& account_id,
                       const Message& message, uint32_t uid, const std::string& destination,
                       const MoveSent& sent, MovePlace& at);

// How many other messages of the selected folder have the look and the
// very bytes of uid; false when the server could not be asked.
bool count_twins(mailimap* session, uint32_t uid, const MessageLook& look, size_t& twins);

// How many rows of the store stand for server messages of the message's
// look (its Message-ID, with its Subject, From and Date) and its text
// outside its folder, the message's own row and the destination's rows
// from floor on (which may be its copy) left aside: only such a message
// could be copied to the destination as a copy of the same bytes; a
// look-alike with another text cannot. 0 for a message without a
// Message-ID.
size_t look_alikes_elsewhere(Store& store, const std::string& account_id, const Message& message,
                             const std::string& destination, uint32_t floor);

// The flags of uid in the selected folder, \Recent left out ("\\Seen",
// "$Label1"); false when the server could not be asked or does not hold
// it.
bool uid_flags(mailimap* session, uint32_t uid, std::set<std::string>& flags);

// Clears \Deleted of uid in the selected folder (sent only where it is
// set); false when it could not be done.
bool unmark_deleted(mailimap* session, const std::set<std::string>& flags, uint32_t uid);

// Before the source (selected) loses uid, its copy copy_uid in destination
// takes what changed on the source since the copy was made: each flag that
// differs from at_copy, the source's flags then, is set or cleared as the
// source has it now; every other flag of the copy stays (the user may have
// changed it there since). Without at_copy the copy takes the source's
// flags as they are. \Deleted is never carried, and is cleared on the copy.
// False when it could not be done; ends with the source selected.
bool carry_flags(mailimap* session, uint32_t uid, const std::string& source,
                 const std::string& destination, uint32_t copy_uid,
                 const std::optional<std::set<std::string>>& at_copy);

}  // namespace orvane
