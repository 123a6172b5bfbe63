#pragma once
// What the calendar and contact twins share when the user lets go of a
// change not yet written (queue_drop of a "pending" or "failed" item, or
// of a "conflict" that took over other changes): the
// item goes, and the local copy, which holds every unwritten change of the
// resource, loses that change alone. Each change keeps the version it was
// made on (base_<text>): the next change's version, or the local copy for
// the last one, is that version with the change on it. Taking the change
// out of the local copy and of the versions the later changes were made on
// keeps every other change, and a change the server never saw is never
// written by a later one, nor read as a change back by its merge. What a
// sync showed of the server's copy under the changes (kept beside them,
// server_<text>) stays shown.

#include <functional>
#include <string>

#include "commands/command.h"
#include "commands/queued_op.h"

namespace orvane {

// How one kind of resource takes part: calendar events ("cal_", "ics",
// "calendar_id") or a contact ("card_", "vcard", "book_id"), with its
// merges over texts of the resource ("" where there is none).
struct DavKeptKind {
  std::string prefix;
  std::string text_name;
  std::string collection_key;
  // The change from before to after taken out of version: what the change
  // changed takes before's value where version still says what after
  // says; the rest stays version's. An empty version (the resource gone
  // here) gets before back where the change was its removal (after empty).
  std::function<std::string(const std::string& before, const std::string& after, const std::string& version)>
      take_out;
  // mine's changes since base shown on theirs: each field either side
  // changed takes that side's value, mine's where both did.
  std::function<std::string(const std::string& base, const std::string& mine, const std::string& theirs)> show_on;
};

// The local copy of one resource, as a drop reads and writes it.
struct DavLocalCopy {
  // Its text; "" when nothing is held here.
  std::function<std::string()> read;
  // The tag of the server's version it stands on; "" when none is known.
  std::function<std::string()> tag;
  // Makes text ("": none) the local copy under etag (the tag of the
  // server's version it stands on); changes_wait tells whether other
  // changes of the resource still wait for the server. False when the
  // store refused it.
  std::function<bool(const std::string& text, const std::string& etag, bool changes_wait)> write;
  // For a change an earlier release queued, which kept no version: the
  // next sync reads the resource again, whatever its listing says. False
  // when the store refused it.
  std::function<bool()> read_again;
  // Whether the local copy must stay as it is whatever the dropped change
  // was (a contact still in conflict, whose versions are not the change's).
  std::function<bool(const json& payload)> keep_as_is;
};

// queue_drop of a change not yet written, in one transaction: the item
// goes (a create takes the changes queued after it along, into along, and
// the new resource goes); where the resource's other changes still wait,
// the change is taken out of the local copy and of the versions the later
// ones were made on; else the local copy takes the server's copy again
// (the one a sync kept beside the item, else the version the change was
// made on). A delete brings back the changes it had taken over
// (superseded_items) into along.back, the event or contact back with them
// on it; so does a change kept as a conflict (status "conflict", or one
// taken back from it), the changes given up that ended with it coming back
// shown on the server's copy the event or contact here stands on, as a
// sync shows a given-up change. restored tells whether the local copy
// changed. False when the item could not be removed (nothing changed
// then).
bool dav_give_up_change(Engine& engine, const QueueItem& item, const DavKeptKind& kind, const DavLocalCopy& local,
                        DroppedAlong& along, bool& restored);

}  // namespace orvane
