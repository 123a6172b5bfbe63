// The line protocol over standard input and output: envelope, dispatch
// errors, malformed lines, framing and the end of input.

#include "helper_process.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace sdtest;

namespace {

TEST(LineProtocol, EnvelopeAndDispatchErrors) {
  struct Case {
    std::string request;
    Json reply;
  };
  const Json pong = {{"pong", true}, {"protocol", 1}};
  const std::vector<Case> cases = {
      {R"({"op":"ping"})", {{"id", nullptr}, {"ok", true}, {"result", pong}}},
      {R"({"id":"abc","op":"ping"})", {{"id", "abc"}, {"ok", true}, {"result", pong}}},
      {R"({"id":42.5,"op":"ping"})", {{"id", 42.5}, {"ok", true}, {"result", pong}}},
      {R"({"id":{"a":[1,2]},"op":"ping"})",
       {{"id", {{"a", {1, 2}}}}, {"ok", true}, {"result", pong}}},
      {R"({"id":1})", {{"id", 1}, {"ok", false}, {"error", "missing op"}}},
      {R"({"id":1,"op":5})", {{"id", 1}, {"ok", false}, {"error", "missing op"}}},
      {R"({"id":1,"op":"Ping"})", {{"id", 1}, {"ok", false}, {"error", "unknown op: Ping"}}},
      {R"({"id":2,"op":"listEverything"})",
       {{"id", 2}, {"ok", false}, {"error", "unknown op: listEverything"}}},
      {R"({"id":"\u4e2d","op":"\u65e5\u5386"})",
       {{"id", "中"}, {"ok", false}, {"error", "unknown op: 日历"}}},
  };
  DataDir dir;
  HelperProcess helper(dir.path);
  for (const Case& c : cases) {
    helper.sendRaw(c.request + "\n");
    EXPECT_EQ(helper.reply(), c.reply) << c.request;
  }
}

// A number id comes back as the request wrote it: the JSON library holds
// an integer beyond 64 bits as a double, and 12345678901234567890123 came
// back as 1.2345678901234568e+22, which no client can match to its request.
TEST(LineProtocol, ANumberIdIsEchoedAsWritten) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string pong = R"("ok":true,"result":{"pong":true,"protocol":1}})";
  const std::vector<Case> cases = {
      {R"({"id":12345678901234567890123,"op":"ping"})", R"({"id":12345678901234567890123,)" + pong},
      {R"({"id":18446744073709551616,"op":"ping"})", R"({"id":18446744073709551616,)" + pong},
      {R"({"id":-9223372036854775809,"op":"ping"})", R"({"id":-9223372036854775809,)" + pong},
      {R"({"op":"ping","id" : 1.50})", R"({"id":1.50,)" + pong},
      {R"({"id":7e2,"op":"ping"})", R"({"id":7e2,)" + pong},
      {R"({"id":98765432109876543210,"op":"nothing"})",
       R"({"error":"unknown op: nothing","id":98765432109876543210,"ok":false})"},
      {R"({"id":98765432109876543211,"op":"ping","op":"ping"})",
       R"({"error":"duplicate key: op","id":98765432109876543211,"ok":false})"},
      {R"({"id":98765432109876543212,"op":"ping"} tail)",
       R"({"error":"request is not JSON","id":98765432109876543212,"ok":false})"},
  };
  DataDir dir;
  HelperProcess helper(dir.path);
  for (const Case& c : cases) {
    helper.sendRaw(c.request + "\n");
    EXPECT_EQ(helper.reader.readLine(), c.reply) << c.request;
  }
}

Json refusal(const Json& id, const std::string& error) {
  return {{"id", id}, {"ok", false}, {"error", error}};
}

// Every line that is not blank gets a reply, so that no client waits for
// one that never comes: a line that is no request is refused, with its id
// when that can be read.
TEST(LineProtocol, LinesThatAreNoRequestAreRefused) {
  const struct {
    std::string line;
    Json reply;
  } cases[] = {
      {"not json", refusal(nullptr, "request is not JSON")},
      {"{\"op\":", refusal(nullptr, "request is not JSON")},
      {R"({"id":5,"op":"ping"} tail)", refusal(5, "request is not JSON")},
      {"[1,2]", refusal(nullptr, "request is not a JSON object")},
      {R"([{"id":5,"op":"ping"}])", refusal(nullptr, "request is not a JSON object")},
      {"\"text\"", refusal(nullptr, "request is not a JSON object")},
      // A \u escape of half a surrogate pair stands for no character.
      {R"({"id":6,"op":"ping","x":"\ud800"})", refusal(6, "lone surrogate: x")},
      {R"({"id":7,"op":"createEvent","event":{"title":"a\udc00"}})",
       refusal(7, "lone surrogate: event.title")},
      {R"({"id":8,"op":"ping","x":"\ude00\ud83d"})", refusal(8, "lone surrogate: x")},
      {R"({"id":9,"op":"ping","x":"\ud83d\ude00"})",
       {{"id", 9}, {"ok", true}, {"result", {{"pong", true}, {"protocol", 1}}}}},
      // A member's name that cannot be read names no member, neither the
      // one before it nor its object.
      {R"({"id":11,"a":1,"\ud800":2,"op":"ping"})", refusal(11, "request is not JSON")},
      {R"({"id":12,"op":"createEvent","event":{"\udc00":1}})", refusal(12, "request is not JSON")},
      // The request is read whole: a NUL byte does not end it early, and
      // the id is the request's, not that of what follows it.
      {std::string(R"({"id":13,"op":"ping"})") + '\0' + R"({"id":14,"op":"createEvent"})",
       refusal(13, "request is not JSON")},
      {std::string(R"({"id":15,"op":"ping","x":"a)") + '\0' + R"("})", refusal(15, "request is not JSON")},
      {R"({"id":16,"op":"ping"} {"id":17,"op":"ping"})", refusal(16, "request is not JSON")},
      // A member named twice is refused at any depth, however it is
      // written: readers differ on which of the two counts.
      {R"({"id":18,"op":"createEvent","op":"ping"})", refusal(18, "duplicate key: op")},
      {R"({"id":19,"op":"ping","o\u0070":"ping"})", refusal(19, "duplicate key: op")},
      {R"({"id":20,"op":"createEvent","event":{"title":"a","startMs":1,"endMs":2,"title":"b"}})",
       refusal(20, "duplicate key: event.title")},
      {R"({"id":21,"op":"ping","x":[{"k":1},{"k":1,"k":2}]})", refusal(21, "duplicate key: x[1].k")},
      {R"({"id":22,"id":23,"op":"ping"})", refusal(23, "duplicate key: id")},
      {R"({"id":24,"op":"ping","x":[{"k":1},{"k":2}],"y":{"k":3}})",
       {{"id", 24}, {"ok", true}, {"result", {{"pong", true}, {"protocol", 1}}}}},
  };
  DataDir dir;
  HelperProcess helper(dir.path);
  for (const auto& c : cases) {
    helper.sendRaw(c.line + "\n");
    EXPECT_EQ(helper.reply(), c.reply) << c.line;
  }
  // Blank lines are no requests: the next line is the ping's answer.
  helper.sendRaw("\n\r\n \t\n{\"id\":10,\"op\":\"ping\"}\n");
  std::optional<std::string> next = helper.reader.readLine();
  ASSERT_TRUE(next);
  EXPECT_EQ(Json::parse(*next)["id"], 10);
}

// Nesting is bounded: a line nested past the bound is refused, and the
// program keeps serving.
TEST(LineProtocol, DeeplyNestedLinesAreRefused) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string tooDeep = "request is nested deeper than 64 levels";
  DataDir dir;
  HelperProcess helper(dir.path);
  // The request object is one level; 63 more are answered, 64 more are not.
  helper.sendRaw("{\"id\":" + nested(63) + ",\"op\":\"ping\"}\n");
  Json reply = helper.reply();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["id"], Json::parse(nested(63)));
  helper.sendRaw("{\"id\":" + nested(64) + ",\"op\":\"ping\"}\n");
  EXPECT_EQ(helper.reply(), refusal(Json::parse(nested(64)), tooDeep));
  helper.sendRaw("{\"id\":" + nested(100000) + ",\"op\":\"ping\"}\n");
  EXPECT_EQ(helper.reply(), refusal(nullptr, tooDeep));
  helper.sendRaw("{\"id\":" + std::string(100000, '{') + "\n");
  EXPECT_EQ(helper.reply(), refusal(nullptr, tooDeep));
  // Brackets inside strings are text, not nesting.
  helper.sendRaw("{\"id\":\"" + std::string(100000, '[') + "\\\"\",\"op\":\"ping\"}\n");
  EXPECT_EQ(helper.reply()["id"], std::string(100000, '[') + "\"");
  EXPECT_EQ(helper.call({{"id", "after"}, {"op", "ping"}})["id"], "after");
}

// A number beyond the range of doubles fails the parse of its whole line;
// the request is still answered, naming the member, so that no client
// waits for a reply that never comes.
TEST(LineProtocol, NumbersOutOfRangeAreAnsweredNamingTheMember) {
  struct Case {
    std::string request;
    Json reply;
  };
  const std::string digits(5000, '9');
  auto refused = [](const Json& id, const std::string& member) {
    return Json({{"id", id}, {"ok", false}, {"error", "number out of range: " + member}});
  };
  const Json pong = {{"id", 7}, {"ok", true}, {"result", {{"pong", true}, {"protocol", 1}}}};
  const std::vector<Case> cases = {
      {R"({"id":1,"op":"listEvents","startMs":1e400,"endMs":2})", refused(1, "startMs")},
      {R"({"op":"createEvent","id":"c","event":{"title":"x","startMs":)" + digits + R"(,"endMs":-)" + digits +
           "}}",
       refused("c", "event.startMs")},
      {R"({"id":3,"op":"createEvent","event":{"title":"x","startMs":1,"endMs":2,)"
       R"("remindersMinutes":[5,-1E999]}})",
       refused(3, "event.remindersMinutes[1]")},
      {R"({"id":1e400,"op":"ping"})", refused(nullptr, "id")},
      // Only numbers out of range: a small one reads as zero, digits in a
      // text are text.
      {R"({"id":7,"op":"ping","x":1e-400,"y":"1e400"})", pong},
  };
  DataDir dir;
  HelperProcess helper(dir.path);
  for (const Case& c : cases) {
    helper.sendRaw(c.request + "\n");
    EXPECT_EQ(helper.reply(), c.reply) << c.request.substr(0, 80);
  }
  // A line that is no JSON object for another reason too is refused for
  // the first fault the parser meets.
  helper.sendRaw("{\"id\":8,\"op\":\"ping\",\"x\":1e400,\n[1e400]\n{\"id\":9,\"x\":1e400 junk\n");
  EXPECT_EQ(helper.reply(), refused(8, "x"));
  EXPECT_EQ(helper.reply(), refused(nullptr, "[0]"));
  EXPECT_EQ(helper.reply(), refused(9, "x"));
  EXPECT_EQ(helper.call({{"id", "after"}, {"op", "ping"}})["id"], "after");
}

// A request with bytes that are not UTF-8 is no JSON, but it is still a
// request: it is refused with its id, so no client waits for a reply that
// never comes. Bytes that are not UTF-8 in the id are read as U+FFFD.
TEST(LineProtocol, RequestsWithBytesThatAreNotUtf8AreAnswered) {
  auto refused = [](const Json& id) {
    return Json({{"id", id}, {"ok", false}, {"error", "request is not UTF-8"}});
  };
  const struct {
    std::string request;
    Json reply;
  } cases[] = {
      {"{\"id\":1,\"op\":\"caf\xe9\"}", refused(1)},
      {"{\"id\":\"a\xff\",\"op\":\"ping\"}", refused("a\uFFFD")},
      {"{\"op\":\"createEvent\",\"event\":{\"title\":\"\xc3\x28\",\"startMs\":1,\"endMs\":2}}",
       refused(nullptr)},
      {"{\"id\":4,\"op\":\"ping\",\"x\":\"\xed\xa0\x80\"}", refused(4)},  // a surrogate
      // The id is found past a long text of such bytes without reading the
      // whole line as JSON.
      {"{\"op\":\"ping\",\"x\":\"" + std::string(16 << 20, '\xff') + "\",\"id\":5}", refused(5)},
      // Such bytes in a line that is no request for another reason too.
      {"\xff\xfe", refused(nullptr)},
      {"[\"\xe9\"]", refused(nullptr)},
  };
  DataDir dir;
  HelperProcess helper(dir.path);
  for (const auto& c : cases) {
    helper.sendRaw(c.request + "\n");
    EXPECT_EQ(helper.reply(), c.reply)
        << Json(c.request.substr(0, 80)).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  EXPECT_EQ(helper.call({{"id", "after"}, {"op", "ping"}})["id"], "after");
}

// An error text quoting bytes that are not UTF-8 (here the data directory's
// name) is written with those bytes replaced, not dropped.
TEST(LineProtocol, ErrorTextsWithBytesThatAreNotUtf8AreWritten) {
  DataDir dir;
  fs::path data = dir.path / "caf\xe9";
  fs::create_directory(data);
  std::ofstream(data / "settings.json") << R"({"calendarAuthorization": "authorized"})";
  std::ofstream(data / "calendar.json") << "broken";
  HelperProcess helper(data);
  Json reply = helper.call({{"id", 1}, {"op", "listCalendars"}});
  const std::string path = dir.path.string() + "/caf\uFFFD/calendar.json";
  EXPECT_EQ(reply, Json({{"id", 1}, {"ok", false}, {"error", "calendar fetch failed: " + path + " is not JSON"}}));
}

TEST(LineProtocol, RepliesAreOneCompactLineEach) {
  DataDir dir;
  HelperProcess helper(dir.path);
  helper.sendRaw("{\"id\" : \"x\" ,\n");  // not JSON on its own
  EXPECT_EQ(helper.reply(), refusal("x", "request is not JSON"));
  helper.sendRaw("{ \"id\" : \"a\\nb\" , \"op\" : \"nope\\n\" }\r\n");
  std::optional<std::string> line = helper.reader.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line), Json({{"id", "a\nb"}, {"ok", false}, {"error", "unknown op: nope\n"}}));
  EXPECT_EQ(*line, Json::parse(*line).dump());  // compact: no spaces or line breaks
}

// A listing too long for one write goes out in pieces; change events posted
// meanwhile wait, so that every line stays whole.
TEST(LineProtocol, LongListingStaysOneLineAmongEvents) {
  DataDir dir;
  dir.write("settings.json", {{"calendarAuthorization", "authorized"}});
  Json events = Json::array();
  for (int i = 0; i < 200; ++i)
    events.push_back({{"id", std::to_string(i)}, {"startMs", i * 1000.0}, {"endMs", i * 1000.0 + 1},
                      {"notes", std::string(2000, 'n')}});
  dir.write("calendar.json", {{"events", events}});
  HelperProcess helper(dir.path);
  EXPECT_EQ(helper.call({{"op", "ping"}})["ok"], true);  // the watcher is in place
  struct Changes {
    std::atomic<bool> stop{false};
    std::thread writer;
    ~Changes() {
      stop = true;
      writer.join();
    }
  } changes;
  changes.writer = std::thread([&] {
    while (!changes.stop) {
      dir.write("contacts.json", Json::object());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // A line cut by another would not parse here.
  Json reply = helper.call({{"id", 1}, {"op", "listEvents"}, {"startMs", 0}, {"endMs", 1e7}});
  EXPECT_EQ(reply["result"]["events"].size(), 200u);
  EXPECT_TRUE(helper.event("contactsChanged"));
}

// A very long line does not leave its memory held once it is done.
TEST(LineProtocol, MemoryOfALongLineIsGivenBack) {
  DataDir dir;
  // The sanitizer's allocator would otherwise hold freed memory back.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::string options = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":quarantine_size_mb=0";
  HelperProcess helper(dir.path, {}, {options});
  ASSERT_EQ(helper.call({{"op", "ping"}})["ok"], true);
  double before = processMemory(helper.pid, "VmRSS");
  const size_t lineBytes = 32 << 20;
  helper.sendRaw(std::string(lineBytes, 'x') + "\n");
  ASSERT_EQ(helper.reply(), refusal(nullptr, "request is not JSON"));
  // A ping that arrives in the same read as the line's end is answered
  // before that read's buffer is given back; the second comes in a read
  // of its own, after it.
  ASSERT_EQ(helper.call({{"op", "ping"}})["ok"], true);
  ASSERT_EQ(helper.call({{"op", "ping"}})["ok"], true);
  EXPECT_LT(processMemory(helper.pid, "VmRSS") - before, lineBytes / 4.0);
}

TEST(LineProtocol, FramingAcrossReads) {
  DataDir dir;
  HelperProcess helper(dir.path);
  // Two requests in one write, then one split over three writes.
  helper.sendRaw("{\"id\":1,\"op\":\"ping\"}\n{\"id\":2,\"op\":\"ping\"}\n{\"id\":3,");
  EXPECT_EQ(helper.reply()["id"], 1);
  EXPECT_EQ(helper.reply()["id"], 2);
  EXPECT_FALSE(helper.reader.readLine(200));
  helper.sendRaw("\"op\":");
  EXPECT_FALSE(helper.reader.readLine(100));
  helper.sendRaw("\"ping\"}\n");
  EXPECT_EQ(helper.reply()["id"], 3);
}

TEST(LineProtocol, EndOfInputExitsWithZero) {
  DataDir dir;
  HelperProcess helper(dir.path);
  EXPECT_EQ(helper.call({{"id", 1}, {"op", "ping"}})["ok"], true);
  helper.closeInput();
  EXPECT_EQ(helper.waitExit(), 0);
}

TEST(LineProtocol, LastLineWithoutLineFeedIsHandledAtEndOfInput) {
  DataDir dir;
  HelperProcess helper(dir.path);
  helper.sendRaw("{\"id\":7,\"op\":\"ping\"}");
  helper.closeInput();
  EXPECT_EQ(helper.reply()["id"], 7);
  EXPECT_EQ(helper.waitExit(), 0);
}

TEST(LineProtocol, SocketArgumentLastMeansStandardInput) {
  DataDir dir;
  HelperProcess helper(dir.path, {"--verbose", "--socket"});
  EXPECT_EQ(helper.call({{"id", 1}, {"op", "ping"}})["ok"], true);
}

}  // namespace
