#include "commands/search_query.h"

#include "store/fts_text.h"

namespace orvane {

void check_search_query(ArgReader& in, const std::string& query) {
  // The length first: a query too long is never split into terms.
  if (query.size() > kMaxQueryBytes || fts_query_phrases(query).size() > kMaxQueryTerms) {
    in.refuse("query too long (at most " + std::to_string(kMaxQueryBytes) + " bytes and " +
              std::to_string(kMaxQueryTerms) + " search terms)");
  }
}

}  // namespace orvane
