#include <gtest/gtest.h>

#include "store/records/calendar.h"

namespace orvane {
namespace {

TEST(ParticipantsText, OrganizerThenAttendeesJoinedBySingleSpaces) {
  CalEvent e;
  EXPECT_EQ(participants_text(e), " ");

  e.organizer_name = "Ann";
  e.organizer_email = "a";
  e.attendees = {{"Bo", "b", "ACCEPTED"}};
  EXPECT_EQ(participants_text(e), "Ann a Bo b");

  // Empty parts keep their spaces; statuses are never indexed.
  e.organizer_name = "";
  e.attendees = {{"", "b", "DECLINED"}, {"Cy", "", "NEEDS-ACTION"}};
  EXPECT_EQ(participants_text(e), " a  b Cy ");
}

}  // namespace
}  // namespace orvane
