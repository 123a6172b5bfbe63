/*
 * Checks that merging an edited contact into the vCard text it came from changes the edited
 * properties and leaves the rest of the card alone. Most tests parse a card into a Contact, change
 * some fields, call vcard_merge with the original text and look for exact lines in the result.
 * Many then parse that result again and compare the mapped fields with the contact, so an edit has
 * to survive the reader as well as look right. Others cover text that holds no usable card, text
 * with several cards, and line breaks inside field values.
 */
#include "dav/vcard_merge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dav/contact_json.h"
#include "dav/vcard_reader.h"
#include "dav/vcard_writer.h"

namespace orvane {
namespace {

// A card as address-book programs write it: a photo, a URL, extension
// properties, grouped e-mail and address labels, two types on one
// e-mail, name prefixes, an organisation unit; one line folded.
const char kRich[] =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "PRODID:-//Other Program//EN\r\n"
    "UID:rich-1\r\n"
    "FN:Dr. Ann Lee\r\n"
    "N:Lee;Ann;Q.;Dr.;PhD\r\n"
    "ORG:Acme;Research\r\n"
    "item1.EMAIL;TYPE=INTERNET;TYPE=WORK;TYPE=pref:ann@acme.example\r\n"
    "item1.X-ABLabel:_$!<Work>!$_\r\n"
    "item2.EMAIL;TYPE=INTERNET,HOME:ann@home.example\r\n"
    "item2.X-ABLabel:private\r\n"
    "TEL;TYPE=CELL:+1 555 0100\r\n"
    "URL:https://ann.example/\r\n"
    "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBk\r\n"
    " SEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgN\r\n"
    "X-SOCIALPROFILE;TYPE=twitter:https://twitter.example/ann\r\n"
    "NOTE:first note\r\n"
    "REV:20200101T000000Z\r\n"
    "END:VCARD\r\n";

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void; the empty
// Contact keeps front() from being called on an empty vector when parsing fails.
Contact rich() {
  std::vector<Contact> cards = vcard_parse(kRich, "/b/rich.vcf", "\"1\"");
  EXPECT_EQ(cards.size(), 1u);
  return cards.empty() ? Contact{} : cards.front();
}

bool has_line(const std::string& text, const std::string& line) {
  return text.find("\r\n" + line + "\r\n") != std::string::npos;
}

// The unfolded lines of a text, in order.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (const VcardLine& l : vcard_lines(text)) out.push_back(l.text);
  return out;
}

// The mapped fields the reader finds in text equal the contact's.
void expect_reads_back(const std::string& text, const Contact& c) {
  std::vector<Contact> back = vcard_parse(text, "", "");
  // A failed ASSERT leaves only this helper, not the calling test, but it does keep front() off an
  // empty vector.
  ASSERT_EQ(back.size(), 1u) << text;
  const Contact& b = back.front();
  EXPECT_EQ(b.uid, c.uid);
  EXPECT_EQ(b.fn, contact_display_name(c));
  EXPECT_EQ(b.family_name, c.family_name);
  EXPECT_EQ(b.given_name, c.given_name);
  EXPECT_EQ(b.org, c.org);
  EXPECT_EQ(b.title, c.title);
  EXPECT_EQ(b.note, c.note);
  EXPECT_EQ(b.birthday, c.birthday);
  EXPECT_EQ(b.groups, c.groups);
  EXPECT_EQ(contact_json(b, false)["emails"], contact_json(c, false)["emails"]);
  EXPECT_EQ(contact_json(b, false)["phones"], contact_json(c, false)["phones"]);
  EXPECT_EQ(contact_json(b, false)["addresses"], contact_json(c, false)["addresses"]);
}

TEST(VcardMerge, AnEditOfTheNoteKeepsEveryOtherLineAsWritten) {
  Contact c = rich();
  c.note = "second note";
  std::string merged = vcard_merge(kRich, c);

  std::vector<std::string> before = lines_of(kRich), after = lines_of(merged);
  // Equal counts show that no line was added or dropped, and make it valid to index both lists
  // with i below.
  ASSERT_EQ(after.size(), before.size()) << merged;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].starts_with("NOTE:")) {
      EXPECT_EQ(after[i], "NOTE:second note");
    } else if (before[i].starts_with("REV:")) {
      // The revision stamp has to change with any edit, but its new value is not fixed here, so
      // only the property name and the difference are checked.
      EXPECT_NE(after[i], before[i]);
      EXPECT_TRUE(after[i].starts_with("REV:")) << after[i];
    } else {
      // Unfolded lines are compared here, so a photo folded at other places would still pass; the
      // check after the loop covers the folding.
      EXPECT_EQ(after[i], before[i]);
    }
  }
  // The photo keeps its physical lines too.
  EXPECT_NE(merged.find("AAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBk\r\n SEw8"), std::string::npos);
  expect_reads_back(merged, c);
}

TEST(VcardMerge, ListEditsKeepTheGroupsAndTypesOfWhatStays) {
  struct Case {
    const char* what;
    std::vector<ContactValue> emails;
    std::vector<std::string> present;  // lines that must be there
    std::vector<std::string> absent;   // texts that must not
  };
  // The contact holds one type per address, "internet" for both in kRich, while WORK, pref and
  // HOME exist only in the card. An entry that still says "internet" therefore keeps the card's
  // whole type list, even with a new address. One that says "home" differs, so its parameters
  // become TYPE=HOME alone, while the group item1 and its label stay.
  const Case cases[] = {
      {"the first address removed: its label goes, the other stays with its label",
       {{"ann@home.example", "internet"}},
       {"item2.EMAIL;TYPE=INTERNET,HOME:ann@home.example", "item2.X-ABLabel:private"},
       {"ann@acme.example", "_$!<Work>!$_"}},
      {"a changed address keeps its group, label and further types",
       {{"ann@lab.example", "internet"}, {"ann@home.example", "internet"}},
       {"item1.EMAIL;TYPE=INTERNET;TYPE=WORK;TYPE=pref:ann@lab.example", "item1.X-ABLabel:_$!<Work>!$_",
        "item2.EMAIL;TYPE=INTERNET,HOME:ann@home.example"},
       {"ann@acme.example"}},
      {"a changed type is written afresh, the group kept",
       {{"ann@acme.example", "home"}, {"ann@home.example", "internet"}},
       {"item1.EMAIL;TYPE=HOME:ann@acme.example", "item1.X-ABLabel:_$!<Work>!$_"},
       {"TYPE=WORK"}},
      {"an added address joins the others",
       {{"ann@acme.example", "internet"}, {"ann@home.example", "internet"}, {"new@x.example", "work"}},
       {"item1.EMAIL;TYPE=INTERNET;TYPE=WORK;TYPE=pref:ann@acme.example",
        "item2.EMAIL;TYPE=INTERNET,HOME:ann@home.example", "EMAIL;TYPE=WORK:new@x.example",
        "item1.X-ABLabel:_$!<Work>!$_", "item2.X-ABLabel:private"},
       {}},
      {"every address removed: both labels go", {}, {}, {"EMAIL", "X-ABLabel"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Contact c = rich();
    c.emails = k.emails;
    std::string merged = vcard_merge(kRich, c);
    for (const std::string& l : k.present) EXPECT_TRUE(has_line(merged, l)) << l << "\n" << merged;
    // Absent texts are searched as substrings anywhere, unlike the whole lines above, so "EMAIL"
    // also rules out grouped lines such as item1.EMAIL.
    for (const std::string& t : k.absent) EXPECT_EQ(merged.find(t), std::string::npos) << t << "\n" << merged;
    EXPECT_TRUE(has_line(merged, "URL:https://ann.example/"));
    expect_reads_back(merged, c);
  }
}

TEST(VcardMerge, ReorderedValuesComeBackInTheNewOrder) {
  Contact c = rich();
  std::reverse(c.emails.begin(), c.emails.end());
  std::string merged = vcard_merge(kRich, c);
  size_t home = merged.find("item2.EMAIL"), work = merged.find("item1.EMAIL");
  // npos is the largest size_t, so without these checks a missing item1.EMAIL would pass the
  // comparison below.
  ASSERT_NE(home, std::string::npos);
  ASSERT_NE(work, std::string::npos);
  // Lines travel with their values: item2.EMAIL stands second in kRich and must now come first,
  // with neither address taking over the other's group.
  EXPECT_LT(home, work);
  EXPECT_TRUE(has_line(merged, "item1.X-ABLabel:_$!<Work>!$_"));
  expect_reads_back(merged, c);
}

TEST(VcardMerge, NameAndOrganisationKeepTheComponentsTheEngineDoesNotMap) {
  Contact c = rich();
  c.given_name = "Anne";
  c.org = "Acme, Inc.";
  std::string merged = vcard_merge(kRich, c);
  // Only the given name comes from the edit; Q., Dr. and PhD are taken from the card's own N line.
  EXPECT_TRUE(has_line(merged, "N:Lee;Anne;Q.;Dr.;PhD")) << merged;
  // The comma in the new name is escaped, and the unit Research stays as the second component.
  EXPECT_TRUE(has_line(merged, "ORG:Acme\\, Inc.;Research")) << merged;
  EXPECT_TRUE(has_line(merged, "FN:Dr. Ann Lee")) << "fn was not edited";
  expect_reads_back(merged, c);

  // An emptied field removes its whole property, so the unit Research goes along with the
  // organisation name.
  c.org.clear();
  c.note.clear();
  merged = vcard_merge(kRich, c);
  EXPECT_EQ(merged.find("ORG"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("NOTE"), std::string::npos) << merged;
}

// A property written anew keeps the parameters it stood with (a vCard 4.0
// note's LANGUAGE, a name's ALTID, a title's PREF, a group), all but those
// that said how the old value was encoded.
TEST(VcardMerge, ARewrittenPropertyKeepsItsParameters) {
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:params-1\r\nFN;ALTID=1;LANGUAGE=en:Ann Lee\r\n"
      "N;SORT-AS=\"Lee,Ann\":Lee;Ann;;;\r\nitem3.TITLE;PREF=1:Engineer\r\n"
      "NOTE;LANGUAGE=de;X-SOURCE=phone:erste Notiz\r\n"
      "ORG;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE;TYPE=work:Acme\r\nEND:VCARD\r\n";
  struct Case {
    const char* what;
    void (*edit)(Contact&);
    const char* line;  // the property as written back
  } cases[] = {
      {"note", [](Contact& c) { c.note = "zweite Notiz"; }, "NOTE;LANGUAGE=de;X-SOURCE=phone:zweite Notiz"},
      {"display name", [](Contact& c) { c.fn = "Ann B. Lee"; }, "FN;ALTID=1;LANGUAGE=en:Ann B. Lee"},
      {"name", [](Contact& c) { c.given_name = "Anne"; }, "N;SORT-AS=\"Lee,Ann\":Lee;Anne;;;"},
      {"grouped title", [](Contact& c) { c.title = "Lead"; }, "item3.TITLE;PREF=1:Lead"},
      {"organisation written in an encoding", [](Contact& c) { c.org = "Acme Labs"; }, "ORG;TYPE=work:Acme Labs"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, so that one edit does not carry over into the next and each
    // expected line reflects a single change.
    Contact contact = vcard_parse(card, "", "").front();
    c.edit(contact);
    std::string merged = vcard_merge(card, contact);
    EXPECT_TRUE(has_line(merged, c.line)) << c.what << "\n" << merged;
    // A merge keeps the version the card declares, though a contact written afresh gets 3.0.
    EXPECT_TRUE(has_line(merged, "VERSION:4.0")) << c.what;
    expect_reads_back(merged, contact);
  }
}

TEST(VcardMerge, FieldsTheCardLacksAreAddedBeforeItsEnd) {
  Contact c = rich();
  c.title = "Chief";
  c.birthday = "1980-02-03";
  c.groups = {"friends", "a,b"};
  // The first value is the type and the other seven are the ADR components in order, hence ";;Main
  // St 1;Springfield;;;" with empty ones kept as separators.
  c.addresses = {{"home", "", "", "Main St 1", "Springfield", "", "", ""}};
  std::string merged = vcard_merge(kRich, c);
  std::vector<std::string> l = lines_of(merged);
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l.back(), "END:VCARD");
  EXPECT_TRUE(has_line(merged, "TITLE:Chief"));
  EXPECT_TRUE(has_line(merged, "BDAY:1980-02-03"));
  EXPECT_TRUE(has_line(merged, "ADR;TYPE=HOME:;;Main St 1;Springfield;;;"));
  // The comma inside "a,b" is escaped while the one between groups is not, so the line reads back
  // as two groups rather than three.
  EXPECT_TRUE(has_line(merged, "CATEGORIES:friends,a\\,b"));
  expect_reads_back(merged, c);
}

TEST(VcardMerge, WithoutACardTheContactIsWrittenAfresh) {
  Contact c;
  c.uid = "u-1";
  c.fn = "Bo";
  // A card without a UID counts as no card, just like empty or unrelated text: the contact is
  // written whole, starting with its own UID.
  for (const char* original : {"", "not a card", "BEGIN:VCARD\r\nFN:no uid\r\nEND:VCARD\r\n"}) {
    std::string merged = vcard_merge(original, c);
    EXPECT_TRUE(merged.starts_with("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-1\r\n")) << merged;
    expect_reads_back(merged, c);
  }
}

TEST(VcardMerge, OnlyTheFirstCardWithAUidTakesTheEdit) {
  std::string text = "X-BEFORE:1\r\nBEGIN:VCARD\r\nUID:a\r\nFN:A\r\nEND:VCARD\r\n"
                     "BEGIN:VCARD\r\nUID:b\r\nFN:B\r\nEND:VCARD\r\n";
  Contact c = vcard_parse(text, "", "").front();
  c.fn = "A2";
  std::string merged = vcard_merge(text, c);
  // Text before the first card and the whole second card must come through unchanged. What lies
  // between the new FN and the second card is left unchecked.
  EXPECT_TRUE(merged.starts_with("X-BEFORE:1\r\nBEGIN:VCARD\r\nUID:a\r\nFN:A2\r\n")) << merged;
  EXPECT_TRUE(merged.ends_with("BEGIN:VCARD\r\nUID:b\r\nFN:B\r\nEND:VCARD\r\n")) << merged;
}

// No text from a field, changed or new, can start a line of its own.
TEST(VcardMerge, LineBreaksInFieldsNeverStartALine) {
  Contact c = rich();
  c.note = "a\r\nX-INJECTED:1";
  c.fn = "b\rX-INJECTED:2";
  c.title = "t\nX-INJECTED:3";
  c.birthday = "1980-01-01\r\nX-INJECTED:4";
  // Both the address and its type carry a break, since the type is written into the property's
  // parameters and could split the line there too.
  c.emails = {{"e@x\r\nX-INJECTED:5", "work\r\nX-INJECTED:6"}};
  c.addresses = {{"home", "", "", "st\nX-INJECTED:7", "", "", "", ""}};
  c.groups = {"g\r\nX-INJECTED:8"};
  c.org = "o\nX-INJECTED:9";
  // Covers both ways of writing, editing an existing card and creating a new one, with CRLF, a
  // lone CR and a lone LF among the breaks.
  for (const std::string& text : {vcard_merge(kRich, c), vcard_merge("", c)}) {
    for (const std::string& l : lines_of(text)) {
      // The marker may still appear inside a value; it must only not begin an unfolded line, where
      // a reader would take it for a property.
      EXPECT_FALSE(l.starts_with("X-INJECTED")) << text;
    }
    EXPECT_EQ(vcard_parse(text, "", "").size(), 1u);
  }
}

}  // namespace
}  // namespace orvane
