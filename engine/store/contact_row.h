#pragma once
// How a Contact maps onto a contacts row: the column list every contact
// query selects, the reader of such a row, and the JSON texts of its lists.
// Runs under the caller's store lock; keeps no state.

#include <string>
#include <vector>

#include "store/records/contact.h"
#include "store/sql.h"

namespace orvane {

// The 23 contact columns in the order row_contact reads them.
extern const char* const kContactColumns;

// The contact in the current row of st, whose result columns are
// kContactColumns. JSON columns that do not hold an array read as empty
// lists.
Contact row_contact(const Statement& st);

// Compact JSON array with one {"type","value"} object per value, in order;
// values with empty text are written too.
std::string values_json_of(const std::vector<ContactValue>& values);

// The list read back from such a text: elements that are not objects, or
// whose "value" is missing or empty, are dropped.
std::vector<ContactValue> values_from(const std::string& text);

// Compact JSON array with one object of the eight address parts per address.
std::string addresses_json_of(const std::vector<ContactAddress>& addresses);

}  // namespace orvane
