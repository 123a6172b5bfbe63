#pragma once
// What the calendar and contact write-backs do alike before their first
// request: the claimed queue item read again as stored now, the account's
// client, and the refusal of a resource on another server. What each then
// writes, and how it settles a conflict, is its own.

#include <optional>
#include <string>

#include "dav/dav_client.h"
#include "runtime/engine.h"

namespace orvane {

// The claimed item with its payload as stored now (a write of the same
// resource finished since the claim may have given it a newer base) into
// item, that payload as an object ({} when it is none) into payload, and
// the account's client. No client when the account has no credential: the
// item is then retried or failed.
std::optional<CalDav> dav_writeback_begin(Engine& engine, const QueueItem& claimed, const Account& account,
                                          QueueItem& item, json& payload);

// Whether href is on the account's server; otherwise the item fails with
// "<what> write refused: <href> is not on the account's server".
bool dav_writeback_on_own_origin(Engine& engine, const QueueItem& item, const CalDav& dav,
                                 const std::string& href, const std::string& what);

}  // namespace orvane
