/*
 * Checks the steps that bring a client's copies of a DAV collection up to date: reading a listing,
 * picking the members whose tags differ, packing those into multiget requests and handing the
 * answers to a sink. Listing, comparing and batching are tested on plain values; the fetch runs
 * against a CannedHttp server whose replies are used up in order, so each fetch case also fixes
 * how many requests are made and in what sequence. Small builders put the multistatus XML
 * together. Hrefs tie the stages together, since results are matched to what was asked for by
 * href.
 */
#include "dav/dav_members.h"

#include <gtest/gtest.h>

#include "dav/tests/canned_http.h"

namespace orvane {
namespace {

using testing::CannedHttp;
using testing::http_reply;

// The first two texts enclose the hrefs of a request body. The third names the element that
// carries a member's data in the answer, and the last two turn up in error texts, as in
// "calendar-multiget failed with HTTP 502" and "calendar resource could not be stored".
const DavMultigetForm kForm{"<m>", "</m>", "calendar-data", "calendar-multiget", "calendar resource"};

// Builds n members with distinct hrefs of one length, so that batch sizes can be worked out by
// hand. The size of -1 stands for a member that declares none.
std::vector<DavMember> members(int n, size_t href_length, int64_t size = -1) {
  std::vector<DavMember> out;
  for (int i = 0; i < n; ++i) {
    std::string number = std::to_string(10000 + i);
    // Counting from 10000 keeps the number at five digits. The fixed parts "/c/" and ".ics" take
    // seven bytes, so a href_length of 2000 gives hrefs of 1,998 bytes. href_length must be at
    // least 14, or the unsigned subtraction wraps.
    out.push_back({"/c/" + std::string(href_length - 9 - number.size(), 'x') + number + ".ics", "\"e\"", size});
  }
  return out;
}

TEST(MultigetBatches, KeepTheLimitsAndTheOrder) {
  const int64_t mib = int64_t{1} << 20;
  struct Case {
    const char* what;
    std::vector<DavMember> members;
    // A 1,998-byte href takes 2,015 bytes inside its d:href tags: with the 7 bytes around them, 32
    // make a body of 64,487 bytes and 33 would make 66,502, past the limit. Of members of 3 MiB,
    // two make 6 MiB and a third would make 9, past the 8 MiB that is half the cap.
    std::vector<size_t> sizes;  // members per batch
  } cases[] = {
      {"none", {}, {}},
      {"short hrefs: 100 a request", members(250, 40), {100, 100, 50}},
      {"long hrefs: a body within 65,535 bytes", members(70, 2000), {32, 32, 6}},
      {"declared sizes: half the answer cap a request", members(20, 40, 3 * mib), {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {"no size declared: by count only", members(120, 40, -1), {100, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> unaskable;
    // 7 is the length of kForm's "<m>" and "</m>" together, the part of a body that is there
    // whatever the members. It has to agree with the form given to multiget_body below, or the
    // size check would measure other bodies than those planned.
    auto batches = multiget_batches(7, c.members, unaskable);
    EXPECT_TRUE(unaskable.empty());
    std::vector<size_t> sizes;
    std::vector<DavMember> all;
    for (const auto& b : batches) {
      sizes.push_back(b.size());
      EXPECT_LE(multiget_body(kForm, b).size(), kMaxMultigetBody);
      // The batches joined end to end must give back the input, which shows that no member is
      // lost, doubled or moved.
      all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    ASSERT_EQ(all.size(), c.members.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].href, c.members[i].href);
  }

  // A member declared larger than the budget comes alone; one whose href
  // makes any body too long is left out, named.
  std::vector<DavMember> mixed = {{"/c/a.ics", "", 10}, {"/c/big.ics", "", 12 * mib}, {"/c/b.ics", "", 10},
                                  {"/" + std::string(70000, 'x'), "", 1}};
  std::vector<std::string> unaskable;
  auto batches = multiget_batches(7, mixed, unaskable);
  // The large member splits the run: a.ics goes before it and b.ics after it, not together,
  // because order is kept. At 12 MiB it is over the 8 MiB budget but under the 16 MiB cap, so it
  // is still asked for.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1].front().href, "/c/big.ics");
  EXPECT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(unaskable, std::vector<std::string>{mixed[3].href});
  EXPECT_EQ(multiget_body(kForm, {{"/c/a&b.ics", "", -1}}), "<m><d:href>/c/a&amp;b.ics</d:href></m>");
}

// With whole false the closing tag is left off, which makes an answer that ends too early although
// each response in it is complete.
std::string multistatus(const std::string& inner, bool whole = true) {
  std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" + inner;
  return whole ? body + "</d:multistatus>" : body;
}

// The tag is made from the href, so a test can tell which member a tag came with. Empty data
// leaves the calendar-data element out altogether instead of sending an empty one. The href goes
// in unescaped and must already be fit for XML.
std::string member(const std::string& href, const std::string& data = "", const std::string& extra = "") {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>\"t-" + href + "\"</d:getetag>" +
         (data.empty() ? "" : "<c:calendar-data>" + data + "</c:calendar-data>") + extra +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// The 404 stands on the response itself, with no propstat, and marks the member as deleted.
std::string gone(const std::string& href) {
  return "<d:response><d:href>" + href + "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
}

TEST(DavListing, MembersInTheStoresSpellingAndNothingFromAnAnswerCutShort) {
  CalDav dav("http://127.0.0.1:5232/dav/", "u", "p", false);
  // The collection itself, listed by some servers, is no member.
  std::string body = multistatus(member("/dav/c/") + member("/dav/c/ct-1%40orvane.local.vcf", "", "<d:getcontentlength> 812 </d:getcontentlength>") +
                                 member("http://127.0.0.1:5232/dav/c/%7Eb.ics") +
                                 member("http://elsewhere.example/c/x.ics") + gone("/dav/c/old@x.ics") +
                                 "<d:sync-token>tok-9</d:sync-token>");
  DavListing listing;
  ASSERT_TRUE(dav_read_listing(dav, body, listing));
  // Five responses give three members present and one deleted, the collection being dropped. A URL
  // on the client's own server is cut to its path, while one on another host stays whole. Escapes
  // are brought to one spelling: %7E becomes ~, @ becomes %40, and %40 stays.
  ASSERT_EQ(listing.present.size(), 3u);
  EXPECT_EQ(listing.present[0].href, "/dav/c/ct-1%40orvane.local.vcf");
  EXPECT_EQ(listing.present[0].etag, "\"t-/dav/c/ct-1%40orvane.local.vcf\"");
  // The blanks around 812 are ignored. A member without a length, like the next one, gets -1 and
  // not 0.
  EXPECT_EQ(listing.present[0].size, 812);
  EXPECT_EQ(listing.present[1].href, "/dav/c/~b.ics");
  EXPECT_EQ(listing.present[1].size, -1);
  EXPECT_EQ(listing.present[2].href, "http://elsewhere.example/c/x.ics");
  EXPECT_EQ(listing.deleted, std::vector<std::string>{"/dav/c/old%40x.ics"});
  EXPECT_EQ(listing.sync_token, "tok-9");

  // Cut anywhere before its end, the answer is not taken at all.
  for (size_t cut : {body.size() / 3, body.size() - 5}) {
    // The second cut falls inside the closing tag, after every response and the token, and is
    // refused all the same. The listing still holds the members read above when the first cut is
    // tried, so a failed read must also empty it.
    EXPECT_FALSE(dav_read_listing(dav, body.substr(0, cut), listing)) << cut;
    EXPECT_TRUE(listing.present.empty());
    EXPECT_TRUE(listing.deleted.empty());
  }

  // Only members whose tag is not the stored one are wanted; a member
  // listed without a tag always is.
  std::vector<DavMember> listed = {{"/c/same.ics", "\"1\"", -1}, {"/c/moved.ics", "\"2\"", -1},
                                   {"/c/new.ics", "\"3\"", -1}, {"/c/untagged.ics", "", -1}};
  std::vector<DavMember> changed =
      dav_changed_members(listed, {{"/c/same.ics", "\"1\""}, {"/c/moved.ics", "\"1\""}, {"/c/untagged.ics", ""}});
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].href, "/c/moved.ics");
  EXPECT_EQ(changed[1].href, "/c/new.ics");
  EXPECT_EQ(changed[2].href, "/c/untagged.ics");

  // Of a resource that changes still owe the server, the tag compared is
  // that of the server's copy it shows.
  changed = dav_changed_members(listed, {{"/c/same.ics", "\"1\""}, {"/c/moved.ics", "\"1\""}},
                                {{"/c/same.ics", "\"0\""}, {"/c/moved.ics", "\"2\""}});
  // same.ics is wanted although its stored tag matches, since the copy shown has "0" and the
  // server lists "1". moved.ics is not, since the copy shown already has the listed "2".
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].href, "/c/same.ics");
  EXPECT_EQ(changed[1].href, "/c/new.ics");
  EXPECT_EQ(changed[2].href, "/c/untagged.ics");
}

// What a fetch handed on, and how it ended.
struct Fetched {
  bool ok = false;
  std::string error;
  std::string category;
  // Hrefs the sink accepted, in order of arrival; one it refused is not among them.
  std::vector<std::string> stored;
  std::vector<std::string> gone;
  std::vector<std::string> requests;
};

// Runs one whole fetch against a fresh server that gives the answers in order, and records what
// reached the sink. The sink turns down the member whose href equals refused, which plays a store
// that cannot save it.
Fetched fetch(const std::vector<std::string>& answers, const std::vector<DavMember>& wanted,
              const std::string& refused = "") {
  CannedHttp server(answers);
  CalDav dav(server.url() + "/", "u", "p", false);
  Fetched f;
  DavMemberSink sink{[&](const std::string& href, const std::string&, const std::string&) {
                       if (href == refused) return false;
                       f.stored.push_back(href);
                       return true;
                     },
                     [&](const std::string& href) {
                       f.gone.push_back(href);
                       return true;
                     }};
  DavStepFailure failure;
  f.ok = dav_fetch_members(dav, server.url() + "/c/", kForm, wanted, sink, failure);
  f.error = failure.error;
  f.category = failure.category;
  f.requests = server.requests();
  return f;
}

// Makes members from hrefs alone. Without a declared size none can be ruled out beforehand as too
// large, so the cap is met in the answer itself.
std::vector<DavMember> named(const std::vector<std::string>& hrefs, int64_t size = -1) {
  std::vector<DavMember> out;
  for (const std::string& h : hrefs) out.push_back({h, "\"e\"", size});
  return out;
}

TEST(DavFetchMembers, EveryMemberAnsweredOrTheStepFails) {
  const std::string ics = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::vector<std::string> wanted;
    std::string refused;
    bool ok;
    std::string error;
    std::string category;
    // Checked for failing cases too: members that arrived before or after the one at fault are
    // kept, but an answer cut short hands on nothing, not even the complete member in it.
    std::vector<std::string> stored;
    std::vector<std::string> gone;
  } cases[] = {
      {"all answered, one deleted since the listing",
       {http_reply(207, "", multistatus(member("/c/a.ics", ics) + gone("/c/b.ics")))},
       {"/c/a.ics", "/c/b.ics"}, "", true, "", "", {"/c/a.ics"}, {"/c/b.ics"}},
      {"a member left out of a whole answer",
       {http_reply(207, "", multistatus(member("/c/a.ics", ics)))},
       {"/c/a.ics", "/c/b.ics"}, "", false, "calendar-multiget did not answer /c/b.ics", "network", {"/c/a.ics"}, {}},
      {"a member answered without its data",
       {http_reply(207, "", multistatus(member("/c/a.ics", ics) + member("/c/b.ics")))},
       {"/c/a.ics", "/c/b.ics"}, "", false, "calendar-multiget did not answer /c/b.ics", "network", {"/c/a.ics"}, {}},
      {"an answer cut short",
       {http_reply(207, "", multistatus(member("/c/a.ics", ics), false))},
       {"/c/a.ics"}, "", false, "calendar-multiget answer cut short", "network", {}, {}},
      {"a refused request",
       {http_reply(502)},
       {"/c/a.ics"}, "", false, "calendar-multiget failed with HTTP 502", "network", {}, {}},
      {"a member the store refuses",
       {http_reply(207, "", multistatus(member("/c/a.ics", ics) + member("/c/b.ics", ics)))},
       {"/c/a.ics", "/c/b.ics"}, "/c/a.ics", false, "calendar resource could not be stored: /c/a.ics", "local",
       {"/c/b.ics"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fetched f = fetch(c.answers, named(c.wanted), c.refused);
    EXPECT_EQ(f.ok, c.ok);
    EXPECT_EQ(f.error, c.error);
    // The category is compared for failures alone, as it has no meaning after a success.
    if (!c.ok) {
      EXPECT_EQ(f.category, c.category);
    }
    EXPECT_EQ(f.stored, c.stored);
    EXPECT_EQ(f.gone, c.gone);
  }
}

// A request whose answer would pass the 16 MiB cap is asked again in
// halves; the member too large alone fails by itself, the others arrive.
TEST(DavFetchMembers, AnAnswerOverTheCapIsSplitDownToTheMemberTooLarge) {
  const std::string ics = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  // The data by itself is as long as the cap, so the XML around it takes the answer past it. The
  // reply is used twice: for both members together, then for big.ics alone, where no further split
  // is possible.
  std::string huge = http_reply(207, "", multistatus(member("/c/big.ics", std::string(kMaxDavResponseBytes, 'x'))));
  Fetched f = fetch({huge, huge, http_reply(207, "", multistatus(member("/c/small.ics", ics)))},
                    named({"/c/big.ics", "/c/small.ics"}));
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.error, "calendar resource larger than 16 MiB: /c/big.ics");
  EXPECT_EQ(f.stored, std::vector<std::string>{"/c/small.ics"});
  // The three requests are both members, big.ics, then small.ics. The second must not name
  // small.ics, which shows that the halves are asked in order.
  ASSERT_EQ(f.requests.size(), 3u);
  EXPECT_NE(f.requests[0].find("/c/small.ics"), std::string::npos);
  EXPECT_EQ(f.requests[1].find("/c/small.ics"), std::string::npos);

  // A member that declares itself larger than the cap is not asked for.
  Fetched declared = fetch({http_reply(207, "", multistatus(member("/c/small.ics", ics)))},
                           {{"/c/big.ics", "\"e\"", static_cast<int64_t>(kMaxDavResponseBytes) + 1},
                            {"/c/small.ics", "\"e\"", 40}});
  // The error reads the same as when the size came to light in the answer, though here one byte
  // over the cap in the listing was enough and the single request names small.ics alone.
  EXPECT_EQ(declared.error, "calendar resource larger than 16 MiB: /c/big.ics");
  EXPECT_EQ(declared.stored, std::vector<std::string>{"/c/small.ics"});
  ASSERT_EQ(declared.requests.size(), 1u);
  EXPECT_EQ(declared.requests[0].find("/c/big.ics"), std::string::npos);
}

}  // namespace
}  // namespace orvane
