#pragma once
// The start-up pass that decodes stored subjects and senders still holding
// RFC 2047 encoded words (rows an earlier release stored undecoded).

#include <cstddef>

#include "store/store.h"

namespace orvane {

// Decodes the subject and sender of every message whose texts hold "=?" and
// rewrites the rows that change, with their participant keys and, in one
// batch, their full-text rows; all in one transaction. Returns how many
// messages were rewritten. A value with words that do not decode stays as it
// is. When a rewrite could not be written, the store keeps its repairs
// unchecked, so the next start reads those rows again. Runs before other
// threads use the store.
size_t backfill_decoded_headers(Store& store);

}  // namespace orvane
