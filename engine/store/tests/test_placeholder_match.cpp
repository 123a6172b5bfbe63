#include "store/placeholder_match.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace orvane {
namespace {

Message head(const std::string& subject, const std::string& from, const std::string& date,
             const std::string& message_id, const std::string& id = "") {
  Message m;
  m.id = id;
  m.subject = subject;
  m.from = from;
  m.date_iso = date;
  m.message_id = message_id;
  return m;
}

TEST(SenderAddressKey, KeepsTheAddressInAngleBracketsLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"Me <ME@Example.ORG>", "me@example.org"},
      {"  me@example.org\t", "me@example.org"},
      {"a <b> <C@D>", "c@d"},
      {"<>", ""},
      {"   ", ""},
      {"", ""},
      {"no-open>", "no-open>"},
      {"<x@y> trailing", "<x@y> trailing"},
      {"Name < spaced@x >", " spaced@x "},  // the inside is not trimmed
      {"\nme@x.org", "\nme@x.org"},         // only spaces and tabs are trimmed
      {"ÄB@X", "Äb@x"},
  };
  for (const auto& [from, key] : cases) EXPECT_EQ(sender_address_key(from), key) << from;
}

TEST(PlaceholderMatchRank, RanksByMessageIdThenSubjectSenderAndDate) {
  const std::string t0 = "2024-05-01T10:00:00Z";
  constexpr int64_t kFar = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    Message a, b;
    int rank;
    int64_t distance;
  };
  const Case cases[] = {
      {"equal ids whatever else", head("x", "a@b", t0, "<1@h>"),
       head("y", "c@d", "junk", "<1@h>"), 0, 0},
      {"one id missing, a year apart", head("Hi", "Me <ME@X.ORG>", t0, ""),
       head("Hi", "  me@x.org ", "2025-05-01T10:00:00Z", "<2@h>"), 1, 365 * 86400},
      {"both ids missing, unparsable date", head("Hi", "me@x.org", "junk", ""),
       head("Hi", "me@x.org", t0, ""), 1, kFar},
      {"different ids 7200 s apart", head("Hi", "me@x.org", t0, "<1@h>"),
       head("Hi", "me@x.org", "2024-05-01T12:00:00Z", "<2@h>"), 2, 7200},
      {"different ids 7201 s apart", head("Hi", "me@x.org", t0, "<1@h>"),
       head("Hi", "me@x.org", "2024-05-01T12:00:01Z", "<2@h>"), -1, 7201},
      {"different ids, unparsable date", head("Hi", "me@x.org", "junk", "<1@h>"),
       head("Hi", "me@x.org", t0, "<2@h>"), -1, kFar},
      {"different subjects", head("Hi", "me@x.org", t0, ""), head("Ho", "me@x.org", t0, ""), -1,
       -1},
      {"different senders", head("Hi", "me@x.org", t0, ""), head("Hi", "you@x.org", t0, ""), -1,
       -1},
      {"empty subjects and senders are equal", head("", "", t0, ""), head("", "<>", t0, ""), 1, 0},
  };
  for (const Case& c : cases) {
    for (bool swapped : {false, true}) {
      int64_t distance = -99;
      const Message& p = swapped ? c.b : c.a;
      const Message& q = swapped ? c.a : c.b;
      EXPECT_EQ(placeholder_match_rank(p, q, &distance), c.rank) << c.name;
      EXPECT_EQ(distance, c.distance) << c.name;
      EXPECT_EQ(placeholder_match_rank(p, q, nullptr), c.rank) << c.name;
    }
  }
}

TEST(PlaceholderPairs, LowestRankThenNearestFirstOfEqualsAndOnlyWhatMayBeGuessed) {
  const std::vector<Message> placeholders = {head("Hi", "me@x.org", "2024-05-01T10:00:00Z", "<p@h>")};
  const std::vector<Message> candidates = {
      head("Other", "me@x.org", "2024-05-01T10:00:00Z", "<o@h>", "c0"),  // no match
      head("Hi", "me@x.org", "2024-05-01T11:00:00Z", "<a@h>", "c1"),     // rank 2, 3600
      head("Hi", "me@x.org", "2024-05-01T10:30:00Z", "<b@h>", "c2"),     // rank 2, 1800
      head("Hi", "me@x.org", "2024-05-01T09:30:00Z", "<c@h>", "c3"),     // rank 2, 1800
      head("Hi", "me@x.org", "2024-05-09T10:00:00Z", "", "c4"),          // rank 1
  };
  const struct {
    std::set<std::string> refused;
    int pair;
  } cases[] = {
      {{}, 4}, {{"c4"}, 2}, {{"c4", "c2"}, 3}, {{"c1", "c2", "c3", "c4"}, -1}};
  for (const auto& c : cases) {
    std::set<std::string> asked;
    auto may_guess = [&](const Message& m) {
      asked.insert(m.id);
      return !c.refused.count(m.id);
    };
    EXPECT_EQ(placeholder_pairs(placeholders, candidates, may_guess), std::vector<int>{c.pair});
    EXPECT_EQ(asked, (std::set<std::string>{"c1", "c2", "c3", "c4"}));
  }
  EXPECT_EQ(placeholder_pairs(placeholders, {}, nullptr), std::vector<int>{-1});
}

// Two sends of one subject seconds apart, and the server has only the
// first: its copy is the first's by Message-ID, never the second's by
// subject, whichever placeholder comes first. Guesses go best first: a
// copy goes to the placeholder nearest in date, not to the first listed.
TEST(PlaceholderPairs, DecidedForAllPlaceholdersTogether) {
  auto yes = [](const Message&) { return true; };
  const Message ann = head("Lunch?", "me@x.org", "2024-05-01T10:00:00Z", "<ann@h>");
  const Message bob = head("Lunch?", "me@x.org", "2024-05-01T10:00:02Z", "<bob@h>");
  const std::vector<Message> ann_copy = {head("Lunch?", "me@x.org", "2024-05-01T10:00:00Z", "<ann@h>", "c")};
  EXPECT_EQ(placeholder_pairs({bob, ann}, ann_copy, yes), (std::vector<int>{-1, 0}));
  EXPECT_EQ(placeholder_pairs({ann, bob}, ann_copy, yes), (std::vector<int>{0, -1}));
  // A copy under a rewritten Message-ID that is Bob's by date, and Ann's
  // under her own.
  const std::vector<Message> both = {
      head("Lunch?", "me@x.org", "2024-05-01T10:00:03Z", "<rewritten@server>", "b"),
      head("Lunch?", "me@x.org", "2024-05-01T10:00:00Z", "<ann@h>", "a")};
  EXPECT_EQ(placeholder_pairs({ann, bob}, both, yes), (std::vector<int>{1, 0}));
  // Without Ann's: the rewritten copy is nearer Bob's, unless the engine
  // files Bob's Sent copy itself: the server then has none under another
  // Message-ID.
  EXPECT_EQ(placeholder_pairs({ann, bob}, {both[0]}, yes), (std::vector<int>{-1, 0}));
  Message filed_bob = bob;
  filed_bob.origin = MessageOrigin::sent;
  EXPECT_EQ(placeholder_pairs({ann, filed_bob}, {both[0]}, yes), (std::vector<int>{0, -1}));
  // A placeholder without a Message-ID never takes another's copy.
  const Message bare = head("Lunch?", "me@x.org", "2024-05-01T10:00:01Z", "");
  EXPECT_EQ(placeholder_pairs({bare, ann}, ann_copy, yes), (std::vector<int>{-1, 0}));
}

}  // namespace
}  // namespace orvane
