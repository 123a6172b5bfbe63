/*
 * Joins the filled parts of a postal address in display order; without any, the result is empty.
 */
#include "store/records/contact.h"

namespace orvane {

std::string ContactAddress::formatted() const {
  std::string out;
  for (const std::string* part : {&ext, &po_box, &street, &city, &region, &postal, &country}) {
    if (part->empty()) continue;
    if (!out.empty()) out += ' ';
    out += *part;
  }
  return out;
}

}  // namespace orvane
