#pragma once
// What the calendar and contact write-backs do alike: before their first
// request, the claimed queue item read again as stored now, its place
// behind earlier writes of its resource, the account's client, and the
// refusal of a resource on another server; around a write, what was sent
// to the resource. What each then writes, and how it settles a conflict,
// is its own.

#include <optional>
#include <string>
#include <vector>

#include "dav/dav_client.h"
#include "runtime/engine.h"

namespace orvane {

// The claimed item with its payload as stored now (a write of the same
// resource finished since the claim may have given it a newer base) into
// item, that payload as an object ({} when it is none) into payload, and
// the account's client. No client when an earlier item of the resource
// still waits (it was claimed with the item and failed, or is worked
// elsewhere): the item is given back as it was, to go after it. Nor when
// the account has no credential: the item is then retried or failed.
std::optional<CalDav> dav_writeback_begin(Engine& engine, const QueueItem& claimed, const Account& account,
                                          QueueItem& item, json& payload);

// The texts the account's queue items of the resource at href (the
// current one among them) have written to it: the server may hold one
// whose answer was lost.
std::vector<std::string> dav_sent_texts(Engine& engine, const std::string& account_id, const std::string& href);

// Keeps text as sent by the claimed item, before it goes; a write whose
// answer never comes, or a kill of the engine meanwhile, leaves it known.
void dav_note_sent(Engine& engine, const QueueItem& item, const std::string& text);

// Whether href is on the account's server; otherwise the item fails with
// "<what> write refused: <href> is not on the account's server".
bool dav_writeback_on_own_origin(Engine& engine, const QueueItem& item, const CalDav& dav,
                                 const std::string& href, const std::string& what);

}  // namespace orvane
