// The contacts operations against the real program and its contacts store
// file: status words, the gate, the contact shape, fetch failures, access
// requests and change events.

#include "helper_process.h"

#include <gtest/gtest.h>

using namespace sdtest;

namespace {

// settingsWith and the "unsigned" access case both set this key. With false under it the expected
// status is "misconfigured", whatever authorization is stored.
const char* kContactsKey = "com.apple.security.personal-information.addressbook";

// The authorization is Json rather than a string so that a case can also store a number, such as 7
// or one wider than 32 bits.
Json settingsWith(const Json& authorization, bool promptable = true) {
  return {{"contactsAuthorization", authorization},
          {"entitlements", {{kContactsKey, promptable}}}};
}

// Tests compare this whole envelope for equality, so an extra field in the helper's reply fails
// them as surely as a wrong text.
Json errorReply(const Json& id, const std::string& text) {
  return {{"id", id}, {"ok", false}, {"error", text}};
}

TEST(SystemContacts, StatusWordsAndGate) {
  struct Case {
    Json authorization;
    bool promptable;
    std::string status;
    bool canList;
  };
  // Status and listing are judged separately: a stored "authorized" under a false entitlement
  // reports "misconfigured" and still lists. Values outside the known words fall back to
  // "notDetermined" and keep the gate shut. The largest one, 2^64 - 1, would turn into -1 if it
  // were read as signed.
  const std::vector<Case> cases = {
      {"notDetermined", true, "notDetermined", false},
      {"restricted", true, "restricted", false},
      {"denied", true, "denied", false},
      {"authorized", true, "authorized", true},
      {"limited", true, "authorized", true},
      {"writeOnly", true, "notDetermined", false},  // no such word for contacts
      {7, true, "notDetermined", false},
      {4294967299LL, true, "notDetermined", false},  // not 3 once truncated to 32 bits
      {18446744073709551615ULL, true, "notDetermined", false},
      {"authorized", false, "misconfigured", true},
      {"notDetermined", false, "misconfigured", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.dump() + (c.promptable ? "" : " unsigned"));
    DataDir dir;
    dir.write("settings.json", settingsWith(c.authorization, c.promptable));
    HelperProcess helper(dir.path);
    EXPECT_EQ(helper.call({{"id", 1}, {"op", "contactsStatus"}}),
              Json({{"id", 1}, {"ok", true}, {"result", {{"status", c.status}}}}));
    Json listed = helper.call({{"id", 2}, {"op", "listContacts"}});
    // No contacts.json is written here, so a permitted listing also shows that an absent store
    // counts as an empty list and not as a failed fetch.
    if (c.canList)
      EXPECT_EQ(listed, Json({{"id", 2}, {"ok", true}, {"result", {{"contacts", Json::array()}}}}));
    else
      EXPECT_EQ(listed, errorReply(2, "not-authorized"));
  }
}

TEST(SystemContacts, ContactShapes) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  // The contacts go from complete to bare: p1 has every field, p2 has a company and a birthday
  // without a year, p3 has a family name alone, and p4 has only its id.
  dir.write("contacts.json",
            {{"contacts",
              {{{"id", "p1"}, {"givenName", "Ada"}, {"familyName", "Lovelace"},
                {"organizationName", "Engines Ltd"}, {"jobTitle", "Analyst"},
                {"emails", {{{"label", "home"}, {"value", "ada@example.com"}},
                            {{"label", "work"}, {"value", "ada@engines.example"}}}},
                {"phones", {{{"label", "mobile"}, {"value", "+44 20 7946 0000"}}}},
                {"birthday", {{"year", 1990}, {"month", 3}, {"day", 7}}}},
               {{"id", "p2"}, {"organizationName", "Acme"},
                {"birthday", {{"month", 12}, {"day", 24}}}},
               {{"id", "p3"}, {"familyName", "张"}},
               {{"id", "p4"}}}}});
  HelperProcess helper(dir.path);
  Json reply = helper.call({{"id", "l"}, {"op", "listContacts"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  const Json& contacts = reply["result"]["contacts"];
  // Indexing a const Json array past its end is undefined, so a wrong count has to end the test
  // before the elements are looked at.
  ASSERT_EQ(contacts.size(), 4u);
  // The names are joined with one space, the labels of emails and phones are dropped, and month 3
  // and day 7 are padded to give "1990-03-07".
  EXPECT_EQ(contacts[0],
            Json({{"id", "p1"}, {"name", "Ada Lovelace"}, {"givenName", "Ada"},
                  {"familyName", "Lovelace"}, {"emails", {"ada@example.com", "ada@engines.example"}},
                  {"phones", {"+44 20 7946 0000"}}, {"company", "Engines Ltd"},
                  {"title", "Analyst"}, {"birthday", "1990-03-07"}}));
  // With no personal name the company becomes the name. Missing texts come back as "" and missing
  // lists as [], never left out, and a birthday without a year gives "" instead of a partial date.
  EXPECT_EQ(contacts[1],
            Json({{"id", "p2"}, {"name", "Acme"}, {"givenName", ""}, {"familyName", ""},
                  {"emails", Json::array()}, {"phones", Json::array()}, {"company", "Acme"},
                  {"title", ""}, {"birthday", ""}}));
  // A single name part brings no stray space with it.
  EXPECT_EQ(contacts[2]["name"], "张");
  EXPECT_EQ(contacts[3]["name"], "");
}

TEST(SystemContacts, FetchFailures) {
  struct Case {
    std::string name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"contacts\": ["},
      {"not an object", "[]"},
      {"contacts not a list", "{\"contacts\": 5}"},
  };
  for (const Case& c : cases) {
    DataDir dir;
    // "limited" passes the gate, so the error comes from reading the store and not from
    // "not-authorized".
    dir.write("settings.json", settingsWith("limited"));
    dir.writeText("contacts.json", c.file);
    HelperProcess helper(dir.path);
    Json reply = helper.call({{"id", 3}, {"op", "listContacts"}});
    EXPECT_EQ(reply["ok"], false) << c.name;
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // detail after it free.
    EXPECT_EQ(reply["error"].get<std::string>().rfind("contacts fetch failed: ", 0), 0u)
        << c.name << ": " << reply;
  }
}

TEST(SystemContacts, RequestContactsAccess) {
  struct Case {
    std::string name;
    Json settings;
    Json reply;
    Json storedAfter;
  };
  auto ok = [](const char* status) { return Json({{"id", 8}, {"ok", true}, {"result", {{"status", status}}}}); };
  // A null storedAfter means that no authorization may be written. "limited" is answered as
  // "authorized" but stays "limited" on file, and the unsigned case ignores the waiting "grant".
  const std::vector<Case> cases = {
      {"granted", {{"contactsAccessAnswer", "grant"}}, ok("authorized"), "authorized"},
      {"nobody to ask", Json::object(), ok("denied"), "denied"},
      {"limited stays", {{"contactsAuthorization", "limited"}}, ok("authorized"), "limited"},
      {"request fails", {{"contactsAccessError", "No prompt could be shown."}},
       errorReply(8, "contacts access request failed: No prompt could be shown."), nullptr},
      {"unsigned", {{"entitlements", {{kContactsKey, false}}}, {"contactsAccessAnswer", "grant"}},
       ok("misconfigured"), nullptr},
  };
  for (const Case& c : cases) {
    DataDir dir;
    dir.write("settings.json", c.settings);
    HelperProcess helper(dir.path);
    EXPECT_EQ(helper.call({{"id", 8}, {"op", "requestContactsAccess"}}), c.reply) << c.name;
    // The helper is still running here, so the answer must be on file by the time its reply
    // arrives.
    Json after = dir.read("settings.json");
    EXPECT_EQ(after.contains("contactsAuthorization") ? after["contactsAuthorization"] : Json(nullptr),
              c.storedAfter) << c.name;
  }
}

// An access request is settled before anything sent after it is looked at:
// the answer is kept when the input ends straight after it, or when its
// reply cannot be written, and a listing sent after it sees the access given.
TEST(SystemContacts, AccessRequestIsSettledBeforeWhatFollows) {
  for (const bool repliesRead : {true, false}) {
    SCOPED_TRACE(repliesRead ? "replies read" : "nobody reads the replies");
    DataDir dir;
    dir.write("settings.json", {{"contactsAccessAnswer", "grant"}});
    HelperProcess helper(dir.path);
    if (!repliesRead) {
      ::close(helper.reader.fd);
      // A closed descriptor's number can be handed out again, so the reader must not keep it.
      helper.reader.fd = -1;
    }
    // Both requests go out in one write, without waiting for the first reply, so the listing can
    // already be queued while access is being settled.
    helper.sendRaw("{\"id\":1,\"op\":\"requestContactsAccess\"}\n{\"id\":2,\"op\":\"listContacts\"}\n");
    helper.closeInput();
    if (repliesRead) {
      EXPECT_EQ(helper.reply(), Json({{"id", 1}, {"ok", true}, {"result", {{"status", "authorized"}}}}));
      EXPECT_EQ(helper.reply(), Json({{"id", 2}, {"ok", true}, {"result", {{"contacts", Json::array()}}}}));
    }
    // Exit status 0 is required in both rounds, so a failed reply write may not end the helper by
    // a signal or with an error.
    EXPECT_EQ(helper.waitExit(), 0);
    EXPECT_EQ(dir.read("settings.json")["contactsAuthorization"], "authorized");
  }
}

TEST(SystemContacts, UnreadableSettingsAreNeverOverwritten) {
  DataDir dir;
  // The text breaks off after the comma: the "grant" is there to be seen, but the document does
  // not parse.
  const std::string broken = "{\"contactsAccessAnswer\": \"grant\",";
  dir.writeText("settings.json", broken);
  HelperProcess helper(dir.path);
  Json reply = helper.call({{"id", 1}, {"op", "requestContactsAccess"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"].get<std::string>().rfind("contacts access request failed: ", 0), 0u) << reply;
  // The file is compared as raw text because it is not valid JSON, and any rewrite, even a
  // repaired one, must show.
  std::ifstream in(dir.path / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
}

TEST(SystemContacts, ChangesAreAnnounced) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  HelperProcess helper(dir.path);
  EXPECT_EQ(helper.call({{"op", "ping"}})["ok"], true);  // the watcher is in place
  dir.write("contacts.json", {{"contacts", {{{"id", "n"}, {"givenName", "New"}}}}});
  EXPECT_TRUE(helper.event("contactsChanged"));
  EXPECT_EQ(helper.call({{"op", "listContacts"}})["result"]["contacts"][0]["name"], "New");
  // Files the stores do not own are not announced.
  dir.write("notes.json", Json::object());
  // Absence can only be shown by waiting, here 200 ms. A second announcement of the contacts.json
  // write would fail this too, since it carries the same name.
  EXPECT_FALSE(helper.event("contactsChanged", 200));
  EXPECT_TRUE(helper.events.empty());
}

}  // namespace
