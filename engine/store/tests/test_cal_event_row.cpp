/*
 * Checks how calendar event rows turn into CalEvent values when their columns hold NULLs, wrong
 * types or broken JSON. Each fixture test writes one row with raw SQL, past the store's own
 * writers, and reads it back through row_cal_event. The last test covers the opposite direction,
 * from attendees to JSON text.
 */
#include <gtest/gtest.h>

#include "store/cal_event_row.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// Reads event rows whose columns were written by hand, as an older or a
// damaged database may hold them.
class CalEventRowTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(
        store.exec("INSERT INTO accounts(id,email) VALUES('acc-1','me@example.org');"
                   "INSERT INTO calendars(id,account_id,path) VALUES('cal-1','acc-1','/c/');",
                   err))
        << err;
  }

  // Both arguments are spliced into the SQL as they stand, so each starts with a comma and carries
  // its own quotes. Earlier events are deleted first, which makes the row read below the one just
  // written.
  CalEvent read_row(const std::string& columns, const std::string& values) {
    std::string err;
    EXPECT_TRUE(
        store.exec("DELETE FROM cal_events; INSERT INTO cal_events(id,calendar_id,"
                   "account_id,icsuid" +
                       columns + ") VALUES('evt-1','cal-1','acc-1','u'" + values + ")",
                   err))
        << err;
    Statement st(store.db, std::string("SELECT ") + kCalEventColumns + " FROM cal_events");
    EXPECT_TRUE(st.next_row());
    return row_cal_event(st);
  }

  // Declared before the store, so the directory exists when the database opens and is removed only
  // after the store is destroyed.
  TempDir dir;
  Store store{dir.file("rows.db")};
};

// An array entry that is not an object still yields an attendee, with empty fields and
// NEEDS-ACTION, so the list keeps its length. Text that is not a JSON array yields no attendees.
TEST_F(CalEventRowTest, AttendeesReadRobustly) {
  struct Case {
    std::string json;
    std::vector<CalAttendee> want;
  } cases[] = {
      {R"([{"name":"Ann","email":"a","partstat":"ACCEPTED"},{"name":"Bo","email":"b"}])",
       {{"Ann", "a", "ACCEPTED"}, {"Bo", "b", "NEEDS-ACTION"}}},
      {R"(["x",5,null,{"name":7,"email":["a"],"partstat":false}])",
       {{"", "", "NEEDS-ACTION"},
        {"", "", "NEEDS-ACTION"},
        {"", "", "NEEDS-ACTION"},
        {"", "", "NEEDS-ACTION"}}},
      {"not json", {}},
      {R"({"name":"Ann"})", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    CalEvent e = read_row(",attendees_json", ",'" + c.json + "'");
    ASSERT_EQ(e.attendees.size(), c.want.size()) << c.json;
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(e.attendees[k].name, c.want[k].name) << c.json;
      EXPECT_EQ(e.attendees[k].email, c.want[k].email) << c.json;
      EXPECT_EQ(e.attendees[k].partstat, c.want[k].partstat) << c.json;
    }
  }
}

// Here the number 1 is dropped, not kept as a blank entry, and an object in place of the array
// gives an empty list.
TEST_F(CalEventRowTest, DateListsKeepOnlyStrings) {
  CalEvent e = read_row(",exdates_json,rdates_json", R"(,'["a",1,"b"]','{"a":1}')");
  EXPECT_EQ(e.exdates, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(e.rdates.empty());
}

TEST_F(CalEventRowTest, NullsReadAsEmptyAndNonZeroFlagsAsTrue) {
  CalEvent e = read_row(",href,status,attendees_json,start_epoch,all_day,has_alarm,sequence_no",
                        ",NULL,NULL,NULL,NULL,-3,2,NULL");
  EXPECT_EQ(e.id, "evt-1");
  EXPECT_EQ(e.href, "");
  EXPECT_EQ(e.status, "");
  EXPECT_TRUE(e.attendees.empty());
  EXPECT_EQ(e.start_epoch, 0);
  EXPECT_TRUE(e.all_day);
  EXPECT_TRUE(e.has_alarm);
  EXPECT_EQ(e.sequence_no, 0);
}

// Keys come out in alphabetical order. An empty partstat is written as it is; the NEEDS-ACTION
// default belongs to reading.
TEST(AttendeesJsonOf, SortedCompactObjectsInListOrder) {
  EXPECT_EQ(attendees_json_of({}), "[]");
  EXPECT_EQ(attendees_json_of({{"Ann", "a", "ACCEPTED"}, {"Bo", "b", ""}}),
            R"([{"email":"a","name":"Ann","partstat":"ACCEPTED"},)"
            R"({"email":"b","name":"Bo","partstat":""}])");
}

}  // namespace
}  // namespace orvane
