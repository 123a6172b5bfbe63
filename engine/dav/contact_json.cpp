/*
 * Turns contacts and address books into JSON for clients and lays a client's JSON edit back over a
 * contact. Outgoing objects are built from the record alone; incoming values pass through tolerant
 * readers that drop empty or ill-typed entries before they reach the contact. Comparing and
 * copying fields both walk visit_contact_fields, so the names one returns are the names the other
 * accepts. Nothing here touches the store or keeps state between calls.
 */
#include "dav/contact_json.h"

#include <algorithm>

#include "dav/contact_fields.h"
#include "store/base/text.h"

namespace orvane {

namespace {

json values_json(const std::vector<ContactValue>& values) {
  json arr = json::array();
  for (const ContactValue& v : values) arr.push_back({{"type", v.type}, {"value", v.value}});
  return arr;
}

// "formatted" is derived for display; address_from_json does not read it back, so an edit has to
// change the parts.
json address_json(const ContactAddress& a) {
  return {{"city", a.city},     {"country", a.country}, {"ext", a.ext},       {"formatted", a.formatted()},
          {"po_box", a.po_box}, {"postal", a.postal},   {"region", a.region}, {"street", a.street},
          {"type", a.type}};
}

ContactAddress address_from_json(const json& o) {
  ContactAddress a;
  a.type = ascii_lower(js_value(o, "type", ""));
  a.po_box = js_value(o, "po_box", "");
  a.ext = js_value(o, "ext", "");
  a.street = js_value(o, "street", "");
  a.city = js_value(o, "city", "");
  a.region = js_value(o, "region", "");
  a.postal = js_value(o, "postal", "");
  a.country = js_value(o, "country", "");
  return a;
}

}  // namespace

// Only the presence of a sync token is told, not the token itself.
json address_book_json(const AddressBook& b) {
  return {{"account_id", b.account_id}, {"ctag", b.ctag},
          {"description", b.description}, {"has_sync_token", !b.sync_token.empty()},
          {"id", b.id},                   {"name", b.name},
          {"path", b.path},               {"read_only", b.read_only}};
}

// "fn" carries contact_display_name, so it can be filled where c.fn is empty. card_reading_digest
// hashes the short form less a few erased keys: a key added here changes every digest unless it is
// erased there too.
json contact_json(const Contact& c, bool full) {
  json addresses = json::array();
  for (const ContactAddress& a : c.addresses) addresses.push_back(address_json(a));
  json j = {{"account_id", c.account_id},
            {"addresses", std::move(addresses)},
            {"birthday", c.birthday},
            {"book_id", c.book_id},
            {"conflict", c.conflict},
            {"dirty", c.dirty},
            {"emails", values_json(c.emails)},
            {"etag", c.etag},
            {"family_name", c.family_name},
            {"fn", contact_display_name(c)},
            {"given_name", c.given_name},
            {"groups", c.groups},
            {"href", c.href},
            {"id", c.id},
            {"note", c.note},
            {"org", c.org},
            {"phones", values_json(c.phones)},
            {"title", c.title},
            {"uid", c.uid}};
  if (full) {
    j["rev"] = c.rev;
    j["server_vcard"] = c.server_vcard;
    j["vcard"] = c.vcard;
  }
  return j;
}

// Applies a partial edit: a key that is absent leaves its field alone, and identity, tag and state
// fields are not read from the edit at all.
void contact_apply_json(const json& edit, Contact& c) {
  if (!edit.is_object()) return;
  const struct {
    const char* key;
    std::string Contact::*field;
  } texts[] = {{"fn", &Contact::fn},       {"family_name", &Contact::family_name},
               {"given_name", &Contact::given_name}, {"org", &Contact::org},
               {"title", &Contact::title}, {"birthday", &Contact::birthday},
               {"note", &Contact::note}};
  for (const auto& t : texts) c.*t.field = js_value<std::string>(edit, t.key, c.*t.field);

  // A key present with something other than an array empties the list, since values_from_json then
  // returns none; addresses and groups below are left as they were in that case.
  if (edit.contains("emails")) c.emails = values_from_json(edit.at("emails"));
  if (edit.contains("phones")) c.phones = values_from_json(edit.at("phones"));

  const json addresses = js_value<json>(edit, "addresses", nullptr);
  if (addresses.is_array()) {
    c.addresses.clear();
    for (const json& e : addresses) {
      if (!e.is_object()) continue;
      ContactAddress a = address_from_json(e);
      if (!a.formatted().empty()) c.addresses.push_back(std::move(a));  // a type alone is no address
    }
  }

  const json groups = js_value<json>(edit, "groups", nullptr);
  if (groups.is_array()) {
    c.groups.clear();
    for (const json& e : groups) {
      // The type test must come first, as get_ref throws on a value that is no string.
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) c.groups.push_back(e.get<std::string>());
    }
  }
}

// Names come in the visiting order. Lists compare element by element, so the same two emails in
// swapped order count as a change of "emails".
std::vector<std::string> contact_changed_fields(const Contact& a, const Contact& b) {
  std::vector<std::string> out;
  visit_contact_fields([&](const char* name, auto member) {
    if (!(a.*member == b.*member)) out.push_back(name);
  });
  return out;
}

// Names that visit_contact_fields does not know are ignored; uid, rev and the like stay those of
// into.
void contact_take_fields(Contact& into, const Contact& from, const std::vector<std::string>& names) {
  visit_contact_fields([&](const char* name, auto member) {
    if (std::find(names.begin(), names.end(), name) != names.end()) into.*member = from.*member;
  });
}

std::vector<ContactValue> values_from_json(const json& v) {
  std::vector<ContactValue> out;
  if (!v.is_array()) return out;
  for (const json& e : v) {
    if (e.is_object()) {
      ContactValue cv{js_value(e, "value", ""), ascii_lower(js_value(e, "type", ""))};
      if (!cv.value.empty()) out.push_back(std::move(cv));
    } else if (e.is_string() && !e.get_ref<const std::string&>().empty()) {
      out.push_back({e.get<std::string>(), ""});
    }
  }
  return out;
}

// The first that is there wins: fn, both names, either name, the first email. The result is empty
// when the contact has none of them, even if org is set.
std::string contact_display_name(const Contact& c) {
  if (!c.fn.empty()) return c.fn;
  if (!c.given_name.empty() && !c.family_name.empty()) return c.given_name + " " + c.family_name;
  if (!c.given_name.empty()) return c.given_name;
  if (!c.family_name.empty()) return c.family_name;
  return c.emails.empty() ? std::string() : c.emails.front().value;
}

}  // namespace orvane
