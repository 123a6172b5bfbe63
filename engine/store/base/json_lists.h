#pragma once
// The JSON array texts kept in store rows (attendees, dates, e-mail lists,
// groups): read back without ever failing, whatever the column holds.

#include <string>
#include <vector>

#include "store/base/json_util.h"

namespace orvane {

// The parsed text when it is a JSON array, else an empty array: a text that
// is not JSON, or holds another kind of value, reads as no elements.
json stored_json_array(const std::string& text);

// The string elements of stored_json_array(text), in order; other elements
// are skipped.
std::vector<std::string> string_list_from(const std::string& text);

// Compact JSON array text of the strings, in order.
std::string string_list_json(const std::vector<std::string>& items);

// Compact JSON text of value when it is an array, else "[]": a list field a
// client sends is kept only as a list.
std::string array_field_json(const json& value);

// An address field a client sends as one text or as a list of texts: the
// string elements of an array joined by ", ", a string as it is, anything
// else empty.
std::string join_address_list(const json& value);

}  // namespace orvane
