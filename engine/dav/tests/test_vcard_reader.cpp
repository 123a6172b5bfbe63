/*
 * Checks how vCard text becomes Contact records, from whole cards down to the helpers that split,
 * unescape and tidy single values. Many tests pass only a few property lines to a builder that
 * wraps them in a card with a UID, because a card without one gives no contact. Tests about card
 * boundaries, line endings or the UID itself hand over the full text instead. The tables of cases
 * print their input when a check fails, which tells the failing row. The tests share nothing but
 * these small builders and one constant sample card.
 */
#include "dav/vcard_reader.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The href and etag are fixed so that tests can check they reach the contact unchanged; the etag's
// double quotes are part of its value.
std::vector<Contact> parse(const std::string& text) { return vcard_parse(text, "/ab/1.vcf", "\"e1\""); }

// The one contact of a card made of the given lines (LF-joined) with a UID.
Contact card(const std::string& lines) {
  // The given lines may hold line breaks of their own, so one call can pass several properties.
  std::vector<Contact> cs = parse("BEGIN:VCARD\nUID:u\n" + lines + "\nEND:VCARD\n");
  EXPECT_EQ(cs.size(), 1u);
  // The check above records a failure but does not stop the test, so an empty list must not be
  // indexed here; the caller goes on with a blank contact.
  return cs.empty() ? Contact{} : cs[0];
}

// Expects bare LFs: a text that already has CR LF would come out with CR CR LF.
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A card as a phone's address book exports it: grouped properties with
// labels, repeated type parameters, a folded base64 photo.
const char* const kPhoneCard =
    "BEGIN:VCARD\n"
    "VERSION:3.0\n"
    "PRODID:-//Phone Inc.//Address Book 13//EN\n"
    "N:Appleseed;Johnny;;;\n"
    "FN:Johnny Appleseed\n"
    "ORG:Fruit Co.;\n"
    "item1.EMAIL;type=INTERNET;type=pref:johnny@example.com\n"
    "item1.X-ABLabel:_$!<Other>!$_\n"
    "TEL;type=CELL;type=VOICE;type=pref:+1 555 0100\n"
    "item2.ADR;type=HOME;type=pref:;;1 Orchard Way;Cupertino;CA;95014;USA\n"
    "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/4QBYRXhpZgAATU0AKgAAAAgAAgESAAMAAAABAAEAAIdpAAQAAAA\n"
    " BAAAAJgAAAAAAA6ABAAMAAAABAAEAAKACAAQAAAABAAAAZKADAAQAAAABAAAAZAAAAAD/7QA4UGhvdG9zaG9\n"
    " wIDMuMAA4QklNBAQAAAAAAAA4QklNBCUAAAAAABDUHYzZjwCyBOmACZjs+EJ+/8AAEQgAZABkAwEiAAIRAQ\n"
    "BDAY:1980-02-03\n"
    "UID:3F2504E0-4F89-11D3-9A0C-0305E82C3301\n"
    "REV:2024-01-02T03:04:05Z\n"
    "END:VCARD\n";

TEST(VcardReader, PhoneExportMapsEveryField) {
  // Both line endings must give the same fields; only the stored vcard differs, being the input
  // byte for byte.
  for (const std::string& text : {std::string(kPhoneCard), crlf(kPhoneCard)}) {
    std::vector<Contact> cs = parse(text);
    ASSERT_EQ(cs.size(), 1u);
    const Contact& c = cs[0];
    EXPECT_EQ(c.uid, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(c.href, "/ab/1.vcf");
    EXPECT_EQ(c.etag, "\"e1\"");
    EXPECT_EQ(c.vcard, text);
    EXPECT_EQ(c.fn, "Johnny Appleseed");
    EXPECT_EQ(c.family_name, "Appleseed");
    EXPECT_EQ(c.given_name, "Johnny");
    // The value is "Fruit Co.;", and only the part before the first semicolon is kept.
    EXPECT_EQ(c.org, "Fruit Co.");
    ASSERT_EQ(c.emails.size(), 1u);
    // The "item1." group prefix must come off before the property name is matched.
    EXPECT_EQ(c.emails[0].value, "johnny@example.com");
    // Of several types the first wins, in lower case: INTERNET comes before pref here, and CELL
    // before VOICE and pref below.
    EXPECT_EQ(c.emails[0].type, "internet");
    ASSERT_EQ(c.phones.size(), 1u);
    EXPECT_EQ(c.phones[0].value, "+1 555 0100");
    EXPECT_EQ(c.phones[0].type, "cell");
    ASSERT_EQ(c.addresses.size(), 1u);
    EXPECT_EQ(c.addresses[0].type, "home");
    // ADR parts go by position, so the two blank parts at the front (box and extension) make the
    // street the third one.
    EXPECT_EQ(c.addresses[0].street, "1 Orchard Way");
    EXPECT_EQ(c.addresses[0].city, "Cupertino");
    EXPECT_EQ(c.addresses[0].region, "CA");
    EXPECT_EQ(c.addresses[0].postal, "95014");
    EXPECT_EQ(c.addresses[0].country, "USA");
    EXPECT_EQ(c.birthday, "1980-02-03");
    EXPECT_EQ(c.rev, "2024-01-02T03:04:05Z");
    EXPECT_TRUE(c.note.empty());
    EXPECT_TRUE(c.groups.empty());
    EXPECT_TRUE(c.id.empty() && c.book_id.empty() && c.account_id.empty() && c.server_vcard.empty());
    EXPECT_FALSE(c.dirty || c.conflict);
  }
}

// vCard 4.0 as a mail client writes it, and 2.1 with quoted-printable
// values: the quoted-printable text is not decoded (only the type words of
// such lines are read), and its soft line break leaves a colon-less line
// that is skipped.
TEST(VcardReader, OtherVersionsAreReadLeniently) {
  // Element 0 is copied out before the temporary list dies at the end of the statement. This needs
  // a card that yields a contact.
  Contact c = parse(
                  "BEGIN:VCARD\r\nVERSION:4.0\r\nEMAIL;PREF=1;TYPE=work:a@example.org\r\n"
                  "TEL;VALUE=uri;TYPE=\"cell,voice\":tel:+44-20-7946-0000\r\n"
                  "FN:Ada\r\nUID:urn:uuid:1\r\nEND:VCARD\r\n")[0];
  EXPECT_EQ(c.uid, "urn:uuid:1");
  EXPECT_EQ(c.emails[0].type, "work");
  // The "tel:" scheme is cut from the value, while the quoted list "cell,voice" gives its first
  // word as the type.
  EXPECT_EQ(c.phones[0].value, "+44-20-7946-0000");
  EXPECT_EQ(c.phones[0].type, "cell");

  c = parse(
          "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8:M\xC3\xBCller;J\xC3\xBCrgen\r\n"
          "TEL;WORK;VOICE:5\r\nNOTE;ENCODING=QUOTED-PRINTABLE:line=0D=0Aone=\r\nmore\r\n"
          "UID:21\r\nEND:VCARD\r\n")[0];
  EXPECT_EQ(c.family_name, "M\xC3\xBCller");
  EXPECT_EQ(c.given_name, "J\xC3\xBCrgen");
  // Version 2.1 writes types as bare parameters, so WORK counts without "TYPE=" before it.
  EXPECT_EQ(c.phones[0].type, "work");
  EXPECT_EQ(c.note, "line=0D=0Aone=");
}

// The rows pin the order of steps: drop empty lines, join continuations, trim, then unescape. In
// the last row, unescaping first would turn \n into a real line break that the trim then removes.
TEST(VcardReader, LinesAndFolding) {
  struct Case {
    std::string lines, note;
  } cases[] = {
      {"NOTE:abc\n\n def", "abcdef"},       // empty line dropped before unfolding
      {"NOTE:abc\r\n\r\n\tdef", "abcdef"},  // tab continuation
      {"NOTE:abc\n \tx", "abc\tx"},         // only the first byte goes
      {"NOTE:abc\r\r", "abc"},              // one CR kept, then trimmed
      {"note:lower", "lower"},              // names match in any case
      {"NOTE:a\\nb\\Nc", "a\nb\nc"},
      {"NOTE:  x\\n  ", "x\n"},  // trimmed before unescaping
  };
  for (const Case& c : cases) EXPECT_EQ(card(c.lines).note, c.note) << c.lines;

  // a leading blank on the very first line is trimmed off the name
  EXPECT_EQ(parse(" BEGIN:VCARD\nUID:1\nEND:VCARD").size(), 1u);
}

// The type is the first word that is not blank, from TYPE values or bare parameters. "TYPE=,;TYPE=
// Home " has two blank words first, then gives "home"; CHARSET=utf-8 is a named parameter other
// than TYPE and gives none. In the last row the line is cut inside the quotes, so the unpaired
// quote stays in the type.
TEST(VcardReader, TypeParameters) {
  struct Case {
    std::string line;
    std::string value, type;
  } cases[] = {
      {"item1.EMAIL;type=INTERNET;type=pref:x", "x", "internet"},
      {"EMAIL;PREF;INTERNET:x", "x", "pref"},
      {"EMAIL;TYPE=\"cell,voice\":x", "x", "cell"},
      {"EMAIL;TYPE=WORK,pref:x", "x", "work"},
      {"EMAIL;TYPE=,;TYPE= Home :x", "x", "home"},
      {"EMAIL;CHARSET=utf-8:x", "x", ""},
      {"EMAIL;TYPE=\"A:B\":x", "B\":x", "\"a"},  // the first colon counts, quoted or not
  };
  for (const Case& c : cases) {
    Contact ct = card(c.line);
    ASSERT_EQ(ct.emails.size(), 1u) << c.line;
    EXPECT_EQ(ct.emails[0].value, c.value) << c.line;
    EXPECT_EQ(ct.emails[0].type, c.type) << c.line;
  }
}

TEST(VcardReader, PhonesAndEmails) {
  Contact c = card("TEL;WORK;VOICE:5\nTEL;VALUE=uri:tel:+15\nTEL:TEL:+1\nTEL:tel:\nEMAIL:\nEMAIL: a@b ");
  // Four TEL lines give three phones: "TEL:tel:" is blank once its prefix is gone and is dropped,
  // as is the blank EMAIL.
  ASSERT_EQ(c.phones.size(), 3u);
  EXPECT_EQ(c.phones[0].value, "5");
  EXPECT_EQ(c.phones[0].type, "work");
  EXPECT_EQ(c.phones[1].value, "+15");
  EXPECT_EQ(c.phones[1].type, "");
  // The prefix is matched in lower case only, so "TEL:" stays in the value.
  EXPECT_EQ(c.phones[2].value, "TEL:+1");
  ASSERT_EQ(c.emails.size(), 1u);
  EXPECT_EQ(c.emails[0].value, "a@b");
}

TEST(VcardReader, StructuredValues) {
  Contact c = card("N:Doe;Jane;Q;Dr.;");
  EXPECT_EQ(c.family_name, "Doe");
  EXPECT_EQ(c.given_name, "Jane");
  c = card("N:Doe");
  EXPECT_EQ(c.family_name, "Doe");
  EXPECT_EQ(c.given_name, "");
  // Splitting must come before unescaping: O\;Brien;Pat splits into O\;Brien and Pat, and only
  // then does \; become a semicolon. The other order would give "O" as the family name.
  EXPECT_EQ(card("N:O\\;Brien;Pat").family_name, "O;Brien");
  EXPECT_EQ(card("N:;;;;").family_name, "");
  EXPECT_EQ(card("ORG:Acme\\, Inc.;Sales").org, "Acme, Inc.");

  // A type alone does not make an address; with every part blank the line is dropped.
  EXPECT_TRUE(card("ADR;TYPE=home:;;;;;;").addresses.empty());
  c = card("ADR:;;Main St 1\nADR;TYPE=WORK,pref:;;x");
  ASSERT_EQ(c.addresses.size(), 2u);
  EXPECT_EQ(c.addresses[0].street, "Main St 1");
  EXPECT_EQ(c.addresses[0].city, "");
  EXPECT_EQ(c.addresses[0].country, "");
  EXPECT_EQ(c.addresses[1].type, "work");
  // The seventh part is the country, and an eighth must not shift or replace it.
  c = card("ADR:a;b;c;d;e;f;g;h");
  EXPECT_EQ(c.addresses[0].po_box, "a");
  EXPECT_EQ(c.addresses[0].ext, "b");
  EXPECT_EQ(c.addresses[0].country, "g");

  // Categories add up across lines in the order first seen, without repeats or blank entries. The
  // escaped comma keeps "x,y" as one group.
  c = card("CATEGORIES:a,b,a\nCATEGORIES:b,c\nCATEGORIES:x\\,y, ,");
  EXPECT_EQ(c.groups, (std::vector<std::string>{"a", "b", "c", "x,y"}));
}

TEST(VcardReader, EscapesPerProperty) {
  // Unescaping depends on the property: UID and BDAY keep their backslashes, FN loses them. TITLE
  // is text, but \: is not a known escape, so both characters stay.
  Contact c = parse("BEGIN:VCARD\nUID:a\\,b\nFN:a\\,b\nTITLE:x\\:y\nBDAY:2000\\,1\nEND:VCARD")[0];
  EXPECT_EQ(c.uid, "a\\,b");
  EXPECT_EQ(c.fn, "a,b");
  EXPECT_EQ(c.title, "x\\:y");
  EXPECT_EQ(c.birthday, "2000\\,1");
  EXPECT_EQ(card("FN:Ann\nFN:Bob").fn, "Bob");
  EXPECT_EQ(card("FN:a\\").fn, "a\\");
}

TEST(VcardReader, CardBoundaries) {
  // two cards: two contacts sharing href, etag and the whole text
  std::string two = "BEGIN:VCARD\nUID:1\nEND:VCARD\nBEGIN:VCARD\nUID:2\nEND:VCARD\n";
  std::vector<Contact> cs = parse(two);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].uid, "1");
  EXPECT_EQ(cs[1].uid, "2");
  EXPECT_EQ(cs[1].vcard, two);
  EXPECT_EQ(cs[1].href, "/ab/1.vcf");

  // a BEGIN inside a card restarts it
  cs = parse("BEGIN:VCARD\nFN:A\nBEGIN:VCARD\nUID:2\nEND:VCARD");
  ASSERT_EQ(cs.size(), 1u);
  // Fields read before the second BEGIN are discarded, so the name A does not leak into the card
  // with UID 2.
  EXPECT_EQ(cs[0].fn, "");

  // Properties count only between BEGIN and END: in the row with three UIDs, 0 comes before a card
  // and 2 after it, leaving one contact. An inner VCALENDAR pair neither restarts nor closes the
  // card.
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {"BEGIN:VCARD\nUID:   \nEND:VCARD", 0},                 // blank UID
      {"BEGIN:VCARD\nFN:x\nEND:VCARD", 0},                     // no UID
      {"BEGIN:VCARD\nUID:1\nEND:vcard", 1},                    // case of END value
      {"BEGIN:vCard\nUID:1\nBEGIN:VCALENDAR\nEND:VCALENDAR\nEND:VCARD", 1},
      {"BEGIN:VCARD\nUID:1\n", 0},                             // never closed
      {"UID:0\nEND:VCARD\nBEGIN:VCARD\nUID:1\nEND:VCARD\nUID:2\nEND:VCARD", 1},
      {"", 0},
      {"no colon anywhere", 0},
      {"BEGIN:VCARD", 0},
      {"\n\n\r\n ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).size(), c.count) << c.text;
}

TEST(VcardReader, Helpers) {
  // There is one more part than there are separators, so empty text gives one empty part, not an
  // empty list.
  EXPECT_EQ(split_unescaped("", ';'), (std::vector<std::string>{""}));
  EXPECT_EQ(split_unescaped("a;", ';'), (std::vector<std::string>{"a", ""}));
  // Escapes stay in the parts, to be decoded afterwards by vcard_unescape.
  EXPECT_EQ(split_unescaped("a\\;b;c\\", ';'), (std::vector<std::string>{"a\\;b", "c\\"}));
  // Decoding is a single pass: an escaped backslash followed by n gives a backslash and an n, not
  // a line break. Unknown escapes and a lone backslash at the end stay as they are.
  EXPECT_EQ(vcard_unescape("\\\\n \\t \\: \\"), "\\n \\t \\: \\");
  EXPECT_EQ(first_type(PropLine{}), "");

  // Only full dates, with or without dashes, are rewritten, and a time is cut only when it starts
  // with T. Anything else comes back merely trimmed, as "19800203Z" shows.
  struct Case {
    std::string in, out;
  } bdays[] = {
      {"19800203", "1980-02-03"},      {" 1980-02-03 ", "1980-02-03"},  {"1980-02-03T10:00:00Z", "1980-02-03"},
      {"19800203T100000", "1980-02-03"}, {"--0203", "--0203"},          {"--02-03", "--02-03"},
      {"1980-2-3", "1980-2-3"},        {"1980.02.03", "1980.02.03"},    {"19800203Z", "19800203Z"},
      {"1980", "1980"},                {"", ""},                        {"   ", ""},
      {"abcdefgh", "abcdefgh"},
  };
  for (const Case& c : bdays) EXPECT_EQ(normalize_bday(c.in), c.out) << c.in;
}

// Every prefix of a real card, and byte soup, parse without fault.
TEST(VcardReader, TruncatedAndJunkInputs) {
  std::string text = crlf(kPhoneCard);
  // The bound includes the full size, so the last round parses the complete card.
  for (size_t n = 0; n <= text.size(); ++n) {
    std::vector<Contact> cs = parse(text.substr(0, n));
    EXPECT_LE(cs.size(), 1u);
  }
  const std::string alphabet = "\\;:,=\"\r\n \tBEGIN:VCARD\n";
  std::string soup;
  // A step of 7 through 22 characters visits each one before repeating, as the two share no
  // factor; the text is jumbled but the same on every run.
  for (size_t i = 0; i < 5000; ++i) soup += alphabet[(i * 7) % alphabet.size()];
  (void)parse(soup);
}

}  // namespace
}  // namespace orvane
