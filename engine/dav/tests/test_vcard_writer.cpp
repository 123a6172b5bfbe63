/*
 * Checks the text vcard_build makes of a Contact: which lines appear and in what order, how values
 * are escaped, and where long lines are folded. Helpers cut the text into physical lines, checking
 * the CR LF endings, then join folded lines into logical ones, so that tests can compare exact
 * lists. The REV line holds the current time and is left out of those lists. Other tests pass the
 * text on to vcard_parse and compare the contacts, so a change to the reader's rules can fail
 * tests here too.
 */
#include "dav/vcard_writer.h"

#include <gtest/gtest.h>

#include "dav/ical_writer.h"
#include "dav/vcard_reader.h"
#include "store/base/clock.h"

namespace orvane {
namespace {

// The physical lines of a text, each without its CR LF; fails the test when
// a line does not end in CR LF or a bare CR or LF appears inside one.
std::vector<std::string> physical_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    // The check above does not stop the test. Without this, pos would wrap round to 1 and the loop
    // would not end; with it, pos passes the size and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(pos, end - pos);
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << "bare line break in " << l;
    lines.push_back(l);
    pos = end + 2;
  }
  return lines;
}

// The logical lines: continuation lines joined to the one before.
std::vector<std::string> logical_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : physical_lines(text)) {
    // Only a space marks a continuation here, and just that one byte is removed, so further blanks
    // count as content. The test on out keeps back() from being called on an empty list.
    if (!l.empty() && l[0] == ' ' && !out.empty()) {
      out.back() += l.substr(1);
    } else {
      out.push_back(l);
    }
  }
  return out;
}

// The logical lines without the REV line, which carries the clock.
std::vector<std::string> lines_without_rev(const Contact& c) {
  std::vector<std::string> out;
  for (const std::string& l : logical_lines(vcard_build(c))) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (l.rfind("REV:", 0) != 0) out.push_back(l);
  }
  return out;
}

TEST(VcardWriter, MinimalContactIsSixLines) {
  Contact c;
  c.uid = "u";
  c.fn = "Ann";
  // The contact's own rev must not reach the text, which takes the time of writing instead.
  c.rev = "ignored";
  // The second may change while the card is built, so the clock is read on both sides and either
  // time is accepted.
  int64_t before = now_epoch();
  std::vector<std::string> lines = physical_lines(vcard_build(c));
  int64_t after = now_epoch();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "BEGIN:VCARD");
  EXPECT_EQ(lines[1], "VERSION:3.0");
  EXPECT_EQ(lines[2], "UID:u");
  EXPECT_TRUE(lines[3] == "REV:" + epoch_to_ical_utc(before) || lines[3] == "REV:" + epoch_to_ical_utc(after))
      << lines[3];
  // 4 bytes of "REV:" and 16 of a UTC time such as 20240102T030405Z.
  EXPECT_EQ(lines[3].size(), 20u);
  EXPECT_EQ(lines[4], "FN:Ann");
  EXPECT_EQ(lines[5], "END:VCARD");
}

// With fn blank, the display name falls back to the given and family names, then to the first
// email, then to nothing. FN is written even when blank, N only when a name part is set.
TEST(VcardWriter, NamesAndDisplayName) {
  struct Case {
    std::string given, family;
    std::vector<ContactValue> emails;
    std::vector<std::string> expected;
  } cases[] = {
      {"Jane", "Doe", {}, {"FN:Jane Doe", "N:Doe;Jane;;;"}},
      {"", "Doe", {}, {"FN:Doe", "N:Doe;;;;"}},
      {"", "", {{"x", ""}}, {"FN:x", "EMAIL:x"}},
      {"", "", {}, {"FN:"}},
  };
  for (const Case& t : cases) {
    Contact c;
    c.given_name = t.given;
    c.family_name = t.family;
    c.emails = t.emails;
    // A blank uid still gets its line, so each row starts with the same three lines once REV is
    // filtered out.
    std::vector<std::string> expected = {"BEGIN:VCARD", "VERSION:3.0", "UID:"};
    expected.insert(expected.end(), t.expected.begin(), t.expected.end());
    expected.push_back("END:VCARD");
    EXPECT_EQ(lines_without_rev(c), expected);
  }
}

TEST(VcardWriter, PropertiesEscapingAndOrder) {
  Contact c;
  // UID and BDAY are written without escaping, which matches the reader: it does not unescape
  // them, so an added backslash would become part of the value.
  c.uid = "a,b";
  c.fn = "F";
  // A blank entry is still written, as "EMAIL:", and a blank type leaves out the TYPE parameter.
  c.emails = {{"w@x", "work"}, {"", ""}};
  c.phones = {{"tel:+1", "cell"}};
  c.org = "Acme, Inc.";
  c.title = "Boss; Chief";
  c.birthday = "2000,1";
  // The type comes first, then the seven ADR parts in order. The empty address still gets its six
  // semicolons.
  c.addresses = {{"home", "", "", "Main St 1", "", "", "", ""}, {}};
  // The line break becomes \n and the backslash is doubled, while the tab passes through as it is.
  c.note = "line1\nline2 C:\\dir\tx";
  // A comma inside a group is escaped and the one between groups is not; that is how the reader
  // tells them apart.
  c.groups = {"a,b", "c"};
  EXPECT_EQ(lines_without_rev(c), (std::vector<std::string>{
                                       "BEGIN:VCARD",
                                       "VERSION:3.0",
                                       "UID:a,b",
                                       "FN:F",
                                       "EMAIL;TYPE=WORK:w@x",
                                       "EMAIL:",
                                       "TEL;TYPE=CELL:tel:+1",
                                       "ORG:Acme\\, Inc.",
                                       "TITLE:Boss\\; Chief",
                                       "BDAY:2000,1",
                                       "ADR;TYPE=HOME:;;Main St 1;;;;",
                                       "ADR:;;;;;;",
                                       "NOTE:line1\\nline2 C:\\\\dir\tx",
                                       "CATEGORIES:a\\,b,c",
                                       "END:VCARD",
                                   }));
}

TEST(VcardWriter, Folding) {
  // Lengths are in bytes without the CR LF, and a continuation's leading space counts, so later
  // lines carry at most 74 bytes of text. For 195 letters, 200 bytes split into 75, 74 and 51,
  // giving lengths 75, 75 and 52.
  struct Case {
    std::string value;  // after "NOTE:", which is 5 bytes
    std::vector<size_t> lengths;
  } cases[] = {
      {std::string(70, 'a'), {75}},
      {std::string(71, 'a'), {75, 2}},
      {std::string(195, 'a'), {75, 75, 52}},
      // the 76th byte is the second of a two-byte character: the cut moves back
      {std::string(69, 'a') + "\xC3\xA9" + "b", {74, 4}},
      // a run of continuation bytes (not UTF-8) falls back to one byte per
      // line, still within the width and read back whole
      {std::string(80, '\x80'), {}},
  };
  for (const Case& t : cases) {
    Contact c;
    c.note = t.value;
    std::string text = vcard_build(c);
    std::vector<std::string> lines = physical_lines(text);
    std::vector<size_t> lengths;
    // Stays set from the NOTE line through its continuations, so that only the note's own lines
    // are measured.
    bool in_note = false;
    for (const std::string& l : lines) {
      if (l.rfind("NOTE:", 0) == 0) in_note = true;
      else if (l.empty() || l[0] != ' ') in_note = false;
      if (in_note) lengths.push_back(l.size());
    }
    // The row without lengths is held only to the width limit and the round trip below.
    if (!t.lengths.empty()) {
      EXPECT_EQ(lengths, t.lengths);
    }
    for (const std::string& l : lines) EXPECT_LE(l.size(), 75u);
    EXPECT_EQ(vcard_parse(text, "", "").size(), 0u);  // no uid
    // The reader drops a card without a uid, so one is needed before the note can be read back.
    c.uid = "u";
    EXPECT_EQ(vcard_parse(vcard_build(c), "", "")[0].note, t.value);
  }
  // folded multi-byte text keeps every character whole on one line
  Contact c;
  c.uid = "u";
  // 60 characters of 3 bytes: after "NOTE:" 23 fit on the first line (74 bytes), and 24 on a
  // continuation (73 with its space).
  for (int i = 0; i < 60; ++i) c.note += "\xE4\xB8\xAD";
  std::string text = vcard_build(c);
  for (const std::string& l : physical_lines(text)) {
    ASSERT_FALSE(l.empty());
    // The top two bits are 11 in a lead byte and 10 in a following byte. A line cut after the
    // second of three bytes passes this check, so the start of the next line is tested too.
    EXPECT_NE(l.back() & 0xC0, 0xC0) << "line ends in a lead byte";
    if (l[0] == ' ') {
      EXPECT_NE(l[1] & 0xC0, 0x80) << "continuation starts inside a character";
    }
  }
  EXPECT_EQ(vcard_parse(text, "", "")[0].note, c.note);
}

// Values a client sends are data, never vCard structure: a name, note, type,
// uid or birthday holding line breaks, colons or semicolons cannot add a
// property, a parameter or a card.
TEST(VcardWriter, HostileValuesStayInTheirField) {
  Contact c;
  c.uid = "u1\r\nEMAIL:uid@evil";
  c.fn = "Ann\rEMAIL:fn@evil\r\nEND:VCARD\r\nBEGIN:VCARD\r\nUID:x";
  c.given_name = "G\nTEL:1";
  c.note = "n\r\nNOTE:second";
  c.birthday = "2000-01-01\nEMAIL:bday@evil";
  c.emails = {{"ok@x", "work\r\nEMAIL:type@evil"}, {"v@x", "x;ENCODING=b:y"}};
  c.addresses = {{"home", "", "", "1\r\nADR:;;evil", "", "", "", ""}};
  c.groups = {"g\rCATEGORIES:evil"};
  std::string text = vcard_build(c);
  std::vector<std::string> lines = logical_lines(text);
  int emails = 0, begins = 0, ends = 0, notes = 0;
  for (const std::string& l : lines) {
    // Each comparison adds 0 or 1. Text from a value counts only if it starts a logical line, so
    // the two emails of the contact must be the only ones.
    emails += l.rfind("EMAIL", 0) == 0;
    begins += l.rfind("BEGIN", 0) == 0;
    ends += l.rfind("END", 0) == 0;
    notes += l.rfind("NOTE", 0) == 0;
  }
  EXPECT_EQ(emails, 2);
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(notes, 1);
  // Semicolons are removed from a type, so it cannot open a second parameter.
  EXPECT_EQ(text.find(";ENCODING"), std::string::npos);

  std::vector<Contact> back = vcard_parse(text, "", "");
  ASSERT_EQ(back.size(), 1u);
  // UID has no escape for a line break, so the breaks are removed and the pieces run together; the
  // birthday behaves the same way.
  EXPECT_EQ(back[0].uid, "u1EMAIL:uid@evil");
  // In escaped text each break survives as data: a lone CR and a CR LF both come back as one LF.
  EXPECT_EQ(back[0].fn, "Ann\nEMAIL:fn@evil\nEND:VCARD\nBEGIN:VCARD\nUID:x");
  EXPECT_EQ(back[0].note, "n\nNOTE:second");
  EXPECT_EQ(back[0].birthday, "2000-01-01EMAIL:bday@evil");
  ASSERT_EQ(back[0].emails.size(), 2u);
  EXPECT_EQ(back[0].emails[0].value, "ok@x");
  // The type loses its line break and colon and comes back in lower case.
  EXPECT_EQ(back[0].emails[0].type, "workemailtype@evil");
  EXPECT_EQ(back[0].emails[1].value, "v@x");
  ASSERT_EQ(back[0].addresses.size(), 1u);
  EXPECT_EQ(back[0].addresses[0].street, "1\nADR:;;evil");
  EXPECT_EQ(back[0].groups, std::vector<std::string>{"g\nCATEGORIES:evil"});
}

TEST(VcardWriter, RoundTripKeepsEveryMappedField) {
  Contact c;
  c.uid = "3F2504E0-4F89";
  c.family_name = "O'Brien; Jr";
  // fn is left unset, so the display name is built from these two, and their comma and semicolon
  // must survive in both FN and N.
  c.given_name = "Pat, \xE5\xBC\xA0";
  c.org = "Acme, Inc.; Sales";
  c.title = "Head\\of\nthings";
  // Long enough to be folded, with an escaped break and multi-byte text after the run of letters.
  c.note = std::string(300, 'x') + "\n\xE4\xB8\xAD\xE6\x96\x87 end";
  c.birthday = "19800203";
  c.emails = {{"pat@example.com", "work"}, {"p@home.example", ""}};
  c.phones = {{"+1 555 0100", "cell"}, {"tel:+44", "home"}};
  c.addresses = {{"work", "Box 5", "Suite 2", "1 Main St", "Springfield", "IL", "62701", "USA"},
                 {"", "", "", "", "\xE5\x8C\x97\xE4\xBA\xAC", "", "", ""}};
  c.groups = {"friends", "a,b", "x;y"};

  std::vector<Contact> back = vcard_parse(vcard_build(c), "/h", "e");
  ASSERT_EQ(back.size(), 1u);
  const Contact& r = back[0];
  EXPECT_EQ(r.uid, c.uid);
  EXPECT_EQ(r.fn, "Pat, \xE5\xBC\xA0 O'Brien; Jr");  // the display name
  EXPECT_EQ(r.family_name, c.family_name);
  EXPECT_EQ(r.given_name, c.given_name);
  EXPECT_EQ(r.org, c.org);
  EXPECT_EQ(r.title, c.title);
  EXPECT_EQ(r.note, c.note);
  // The compact date comes back with dashes, so this field is compared with the tidied form and
  // not with the input.
  EXPECT_EQ(r.birthday, "1980-02-03");
  ASSERT_EQ(r.emails.size(), 2u);
  EXPECT_EQ(r.emails[0].value, "pat@example.com");
  // Types are upper case in the text and lower case when read, so only types given in lower case
  // compare equal after the trip.
  EXPECT_EQ(r.emails[0].type, "work");
  EXPECT_EQ(r.emails[1].value, "p@home.example");
  EXPECT_EQ(r.emails[1].type, "");
  ASSERT_EQ(r.phones.size(), 2u);
  EXPECT_EQ(r.phones[0].value, "+1 555 0100");
  EXPECT_EQ(r.phones[1].value, "+44");  // the "tel:" prefix goes
  ASSERT_EQ(r.addresses.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.addresses[i].type, c.addresses[i].type);
    EXPECT_EQ(r.addresses[i].formatted(), c.addresses[i].formatted());
    EXPECT_EQ(r.addresses[i].po_box, c.addresses[i].po_box);
    EXPECT_EQ(r.addresses[i].ext, c.addresses[i].ext);
    EXPECT_EQ(r.addresses[i].country, c.addresses[i].country);
  }
  EXPECT_EQ(r.groups, c.groups);
}

}  // namespace
}  // namespace orvane
