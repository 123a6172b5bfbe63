/*
 * Turns contact rows into Contact records and the value and address lists into the JSON text such
 * a row keeps. row_contact reads by position, so its indexes must follow the order of
 * kContactColumns. Emails and phones share one pair of converters, values_json_of and values_from;
 * addresses have their own, and each pair must agree on its keys.
 */
#include "store/contact_row.h"

#include "store/base/json_lists.h"
#include "store/base/json_util.h"

namespace orvane {

const char* const kContactColumns =
    "id,book_id,account_id,uid,href,etag,vcard,fn,family_name,given_name,org,title,birthday,note,"
    "emails_json,phones_json,addresses_json,groups_json,rev,dirty,conflict,server_vcard,server_etag";

namespace {

std::vector<ContactAddress> addresses_from(const std::string& text) {
  std::vector<ContactAddress> out;
  // No element is skipped here, unlike in values_from: an address whose parts are all missing
  // stays in the list as an empty one.
  for (const json& e : stored_json_array(text)) {
    ContactAddress a;
    a.type = js_value(e, "type", "");
    a.po_box = js_value(e, "po_box", "");
    a.ext = js_value(e, "ext", "");
    a.street = js_value(e, "street", "");
    a.city = js_value(e, "city", "");
    a.region = js_value(e, "region", "");
    a.postal = js_value(e, "postal", "");
    a.country = js_value(e, "country", "");
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Contact row_contact(const Statement& st) {
  Contact c;
  c.id = st.text(0);
  c.book_id = st.text(1);
  c.account_id = st.text(2);
  c.uid = st.text(3);
  c.href = st.text(4);
  c.etag = st.text(5);
  c.vcard = st.text(6);
  c.fn = st.text(7);
  c.family_name = st.text(8);
  c.given_name = st.text(9);
  c.org = st.text(10);
  c.title = st.text(11);
  c.birthday = st.text(12);
  c.note = st.text(13);
  c.emails = values_from(st.text(14));
  c.phones = values_from(st.text(15));
  c.addresses = addresses_from(st.text(16));
  c.groups = string_list_from(st.text(17));
  c.rev = st.text(18);
  c.dirty = st.flag(19);
  c.conflict = st.flag(20);
  c.server_vcard = st.text(21);
  c.server_etag = st.text(22);
  return c;
}

std::string values_json_of(const std::vector<ContactValue>& values) {
  // An array from the start, so that a contact without values dumps as [] and not as null.
  json arr = json::array();
  for (const ContactValue& v : values) arr.push_back({{"type", v.type}, {"value", v.value}});
  return json_dump_safe(arr);
}

std::vector<ContactValue> values_from(const std::string& text) {
  std::vector<ContactValue> out;
  for (const json& e : stored_json_array(text)) {
    ContactValue v;
    v.value = js_value(e, "value", "");
    // Dropping entries without text means a round trip can shorten a list: the values "a", "" and
    // "b" are written as three objects and read back as two.
    if (v.value.empty()) continue;
    v.type = js_value(e, "type", "");
    out.push_back(std::move(v));
  }
  return out;
}

std::string addresses_json_of(const std::vector<ContactAddress>& addresses) {
  json arr = json::array();
  for (const ContactAddress& a : addresses) {
    // A key spelled differently from the one addresses_from looks up would read back as empty
    // text, with no error.
    arr.push_back({{"city", a.city},
                   {"country", a.country},
                   {"ext", a.ext},
                   {"po_box", a.po_box},
                   {"postal", a.postal},
                   {"region", a.region},
                   {"street", a.street},
                   {"type", a.type}});
  }
  return json_dump_safe(arr);
}

}  // namespace orvane
