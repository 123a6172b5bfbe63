#pragma once
// Reading server flags of the selected folder: in UID windows (with the
// declared sizes of the messages), or only what changed since a mod-sequence.

#include <libetpan/libetpan.h>

#include <cstdint>

#include "transport/imap_sync.h"

namespace orvane {

// Flags and sizes of UIDs first..last are read in windows of this many, so
// that no single FETCH answer grows without bound.
constexpr int64_t kFlagWindowUids = 1000;

// UID FETCH first:last (UID FLAGS RFC822.SIZE) into flags and sizes. False
// when the fetch failed or gave no result.
bool imap_fetch_flag_window(mailimap* session, uint32_t first, uint32_t last, ServerFlagMap& flags,
                            DeclaredSizes& sizes);

// UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE modseq) into flags. False when the
// fetch failed.
bool imap_fetch_changed_flags(mailimap* session, uint64_t modseq, ServerFlagMap& flags,
                              DeclaredSizes& sizes);

}  // namespace orvane
