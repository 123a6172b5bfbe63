#pragma once
// How large a query the search commands take. Each term of a query is one
// lookup in the full-text index, made while the store is held for every
// other client; a query of thousands of terms would hold it for minutes.

#include <cstddef>
#include <string>

#include "commands/arg_reader.h"

namespace orvane {

constexpr size_t kMaxQueryBytes = 1000;
// Terms as the index is asked for them: a word, or a pair of CJK
// characters of a CJK run.
constexpr size_t kMaxQueryTerms = 64;

// Refuses (through in) a query past either limit, naming both.
void check_search_query(ArgReader& in, const std::string& query);

}  // namespace orvane
