#pragma once
// Writing the content lines that iCalendar and vCard share: CR LF line
// ends, long lines folded onto continuation lines that start with a blank,
// and the escaping of TEXT values.

#include <cstddef>
#include <string>

namespace orvane {

// Appends line with CR LF, folded so that the first physical line holds at
// most first_width bytes and each continuation at most next_width after its
// blank. A cut never splits a UTF-8 sequence (servers that decode the body
// before unfolding would see invalid text); bytes that are not UTF-8 are
// cut where they fall.
void write_folded(std::string& out, const std::string& line, size_t first_width,
                  size_t next_width);

// A TEXT value: "\", "," and ";" escaped with a backslash, and line breaks
// (CR LF, LF, or a lone CR, which many readers take as a line end too)
// written as "\n", so a value can never start a new line.
std::string escape_text(const std::string& s);

// s without CR and LF: for values written as they stand (UIDs, times, rules),
// where a line break would start a property of the sender's choosing.
std::string one_line(const std::string& s);

}  // namespace orvane
