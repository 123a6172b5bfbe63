#include "dav/contact_merge.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

Contact card() {
  Contact c;
  c.uid = "m-1";
  c.fn = "Ann Lee";
  c.note = "base";
  c.title = "Engineer";
  c.phones = {{"+1 555 0100", "cell"}, {"+1 555 0101", "work"}};
  c.emails = {{"ann@example.org", "work"}};
  c.groups = {"Friends"};
  return c;
}

using Change = std::function<void(Contact&)>;

// Each side's change applied to the same card, and what the merge gives.
TEST(ContactMerge, EachSideKeepsItsChangesAndOneEntryChangedTwiceIsContested) {
  const struct Case {
    const char* name;
    Change mine;
    Change theirs;
    std::vector<std::string> contested;
    std::function<void(const Contact&)> expect;
  } cases[] = {
      {"other fields", [](Contact& c) { c.note = "mine"; }, [](Contact& c) { c.title = "Boss"; }, {},
       [](const Contact& c) {
         EXPECT_EQ(c.note, "mine");
         EXPECT_EQ(c.title, "Boss");
       }},
      {"the same field", [](Contact& c) { c.note = "mine"; }, [](Contact& c) { c.note = "theirs"; }, {"note"},
       [](const Contact& c) { EXPECT_EQ(c.note, "theirs"); }},
      {"the same number, otherwise", [](Contact& c) { c.phones[0].value = "+1 555 0199"; },
       [](Contact& c) { c.phones[0].value = "+1 555 0177"; }, {"phones"}, [](const Contact&) {}},
      {"the same number, alike", [](Contact& c) { c.phones[0].value = "+1 555 0199"; },
       [](Contact& c) { c.phones[0].value = "+1 555 0199"; }, {},
       [](const Contact& c) {
         EXPECT_EQ(c.phones, (std::vector<ContactValue>{{"+1 555 0199", "cell"}, {"+1 555 0101", "work"}}));
       }},
      {"a number changed here, one added there", [](Contact& c) { c.phones[0].value = "+1 555 0199"; },
       [](Contact& c) { c.phones.push_back({"+1 555 0142", "home"}); }, {},
       [](const Contact& c) {
         EXPECT_EQ(c.phones, (std::vector<ContactValue>{
                                 {"+1 555 0199", "cell"}, {"+1 555 0101", "work"}, {"+1 555 0142", "home"}}));
       }},
      {"a number removed here, another's type changed there", [](Contact& c) { c.phones.pop_back(); },
       [](Contact& c) { c.phones[0].type = "home"; }, {},
       [](const Contact& c) {
         EXPECT_EQ(c.phones, (std::vector<ContactValue>{{"+1 555 0100", "home"}}));
       }},
      {"groups on either side", [](Contact& c) { c.groups = {"Work"}; },
       [](Contact& c) { c.groups.push_back("Family"); }, {},
       [](const Contact& c) { EXPECT_EQ(c.groups, (std::vector<std::string>{"Work", "Family"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Contact mine = card(), theirs = card();
    c.mine(mine);
    c.theirs(theirs);
    ContactMerge merged = contact_merge(card(), mine, theirs, {}, false);
    EXPECT_EQ(merged.contested, c.contested);
    c.expect(merged.contact);
  }
}

// A field whose base is not known is contested wherever the two differ;
// with mine_wins a contested field keeps mine.
TEST(ContactMerge, UnknownBasesAndMineWins) {
  Contact mine = card(), theirs = card();
  mine.note = "";
  theirs.title = "Boss";
  mine.title = "Boss";
  ContactMerge merged = contact_merge(card(), mine, theirs, {"note", "title"}, false);
  EXPECT_EQ(merged.contested, std::vector<std::string>{"note"});
  EXPECT_EQ(merged.contact.note, "base");

  theirs.note = "theirs";
  mine.note = "mine";
  merged = contact_merge(card(), mine, theirs, {}, true);
  EXPECT_EQ(merged.contested, std::vector<std::string>{"note"});
  EXPECT_EQ(merged.contact.note, "mine");
}

}  // namespace
}  // namespace orvane
