/*
 * Checks how the engine answers command requests, above all that each refused one gets an exact
 * error. The first three tests call Engine::handle in process; the others start an AccountDaemon
 * and talk to it over its socket, on top of rows written by a seed function or made by setup
 * commands. The large tests then run tables of requests against that one daemon, so setup must
 * come before the table and a refused request must leave nothing behind for a later row. One test
 * also holds an SQLite lock from outside, to show that a failed write is reported as retryable and
 * succeeds when repeated.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/tests/account_daemon.h"
#include "runtime/engine.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// Runs a small session in process, without a socket or a session token. Only the hello carries
// ipc_version; the id given with a request must come back in its reply. The directory is declared
// before the engine, so it is destroyed after the engine that keeps its database file there.
TEST(Dispatcher, RoutesSessionCommandsAndEchoesTheId) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  json hello = engine.handle(json{{"id", "1"}, {"cmd", "hello"}, {"ipc_version", "1.0"}});
  EXPECT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["id"], "1");
  // A null args counts as no arguments and is accepted, while the empty array in the last request
  // is refused. The difference matters to clients that write out an unset field as null.
  json status = engine.handle(json{{"id", "2"}, {"cmd", "status"}, {"args", nullptr}});
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["result"]["healthy"], true);
  // Arguments, when given, are an object, also for a command that reads none.
  EXPECT_EQ(engine.handle(json{{"id", "3"}, {"cmd", "status"}, {"args", json::array()}}),
            Engine::fail("3", "protocol", "args must be an object", false, ""));
}

// Fixes what happens when the name leads nowhere. Matching is case sensitive, so "Hello" and
// "STATUS" are unknown although "hello" and "status" exist. The reply is a normal protocol refusal
// even for input that is no object, so handle must check types before it reads the fields.
TEST(Dispatcher, RefusesWhatItDoesNotKnow) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  // The id and message hold the two parts of the refusal that vary from row to row; category,
  // retryable flag and last field are the same for the whole table and are filled in by the loop.
  struct Case {
    json request;
    std::string id;
    std::string message;
  };
  // An id or command of the wrong type is read as an empty string: {"id": 7, "cmd": 3} is answered
  // with id "" and "unknown command: " with nothing after the colon. A bare array or the number 42
  // gets that same answer. "agentx" is here because it lacks the underscore that would send it to
  // the agent commands.
  const Case cases[] = {
      {json{{"id", "a"}, {"cmd", "Hello"}}, "a", "unknown command: Hello"},
      {json{{"id", "b"}, {"cmd", "STATUS"}}, "b", "unknown command: STATUS"},
      {json{{"id", "c"}}, "c", "unknown command: "},
      {json{{"id", "d"}, {"cmd", "subscribe"}}, "d", "unknown command: subscribe"},
      {json{{"id", "e"}, {"cmd", "agentx"}}, "e", "unknown command: agentx"},
      {json{{"id", 7}, {"cmd", 3}}, "", "unknown command: "},
      {json::array({"hello"}), "", "unknown command: "},
      {json(42), "", "unknown command: "},
  };
  // The whole reply is compared, so an added or missing field fails as well as a wrong text. The
  // request is printed on failure because several rows expect the same message.
  for (const Case& c : cases) {
    EXPECT_EQ(engine.handle(c.request), Engine::fail(c.id, "protocol", c.message, false, ""))
        << c.request;
  }
}

// Names beginning with "agent_" are answered by another part of the engine, which shows in the
// text: this one says "unknown agent command", while "agentx" in the test above gets the plain
// "unknown command". A new agent command therefore needs no entry among the ordinary ones to be
// reached.
TEST(Dispatcher, HandsEveryAgentNameToTheGateway) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  EXPECT_EQ(engine.handle(json{{"id", "g"}, {"cmd", "agent_no_such_thing"}}),
            Engine::fail("g", "protocol", "unknown agent command: agent_no_such_thing", false, ""));
}

// Requests a client may send by mistake or to do harm, through the engine
// program's socket: each gets its exact refusal, changes nothing, and the
// engine goes on answering.
class BadRequests : public testing::Test {
 protected:
  // Builds one account, one imported message and one agent with read access, and keeps their ids
  // for the requests. The order is forced: the import and the grant need the account's id, and the
  // grant needs the agent's.
  void SetUp() override {
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so no request is
    // sent to a daemon that did not start.
    ASSERT_TRUE(e.started());
    // The id is converted from JSON to std::string on assignment. If it were missing, the null
    // value would make that conversion throw instead of leaving an empty id that later cases would
    // send without notice.
    account = e.add_account(json{{"email", "bad@example.test"}, {"password", "pw"}})["id"];
    message = client().result("import_eml", json{{"account_id", account}, {"raw", "Subject: s\r\n\r\nb"}})["id"];
    json agent = client().result("agent_register", json{{"name", "helper"}});
    agent_id = agent["agent_id"];
    token = agent["token"];
    // The grant keeps the agent search in the table from being turned away for lack of access to
    // the account, so that the query limit is what answers it.
    client().result("agent_set_grant", json{{"agent_id", agent_id}, {"account_id", account}, {"tier", "read"}});
  }

  EngineClient& client() { return e.client(); }

  // The reply to one line written as it stands.
  json raw_reply(const std::string& line) {
    // The newline ends the request, so the line itself must not contain one. Writing text instead
    // of a JSON value lets a test send requests that it would be unwise to build as a value first,
    // such as 200,000 nested arrays.
    client().ipc().write_raw(line + "\n");
    // Events can arrive between a request and its reply and are told apart by their "event" key.
    // The loop gives up after 100 messages, so a stream of events cannot keep the test running for
    // ever; the null value returned then matches no expected reply and fails the comparison.
    for (int i = 0; i < 100; ++i) {
      json reply = client().ipc().read_json(30000);
      if (!reply.contains("event")) return reply;
    }
    return json();
  }

  // Asks for status through the same client that sent the bad line, so it shows that the
  // connection survived as well as the engine. A reply without "ok" counts as false.
  bool still_answers() { return client().call("status").value("ok", false); }

  AccountDaemon e;
  // These ids are filled by SetUp. GoogleTest makes a new fixture object for each test, so the
  // tests share neither the ids nor the daemon behind them.
  std::string account;
  std::string message;
  std::string agent_id;
  // Belongs to the registered agent and travels in the args of agent_call. It is not the daemon's
  // session token, which a client presents in its handshake.
  std::string token;
};

// Gives depth opening brackets followed by as many closing ones: nested(3) is "[[[]]]", and
// nested(200000) is 400,000 bytes. It is built as plain text, so the test does not have to create
// or destroy a JSON value of that depth itself.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(BadRequests, EachIsRefusedExactlyAndTheEngineGoesOn) {
  // One text covers two separate limits, so a row does not show by its message which one was
  // passed. The two query strings below are shaped to tell them apart.
  const std::string too_long =
      "query too long (at most 1000 bytes and 64 search terms)";
  // Passes only the limit on terms. "w0 " to "w9 " take 30 bytes and "w10 " to "w64 " take 220, so
  // the 65 terms make 250 bytes, well below 1000. If terms were no longer counted, this query
  // would be let through.
  std::string many_terms;
  for (int i = 0; i < 65; ++i) many_terms += "w" + std::to_string(i) + " ";
  // Grows by four bytes a turn until it reaches 2^20, which gives exactly 1,048,576 bytes and
  // 524,288 terms. Only two of the terms differ, so the query must also be refused by an engine
  // that would count repeated words once.
  std::string repeated;
  while (repeated.size() < (1u << 20)) repeated += "x y ";
  // The requests all use the id "q", so one expected reply fits the table. Port 4294968289 is 2^32
  // + 993: cut down to 32 bits it would become the valid port 993, so the range must be checked on
  // the full number. The final check alone would miss that, as the stored port is 993 too.
  const struct {
    // Describes the row for the failure trace. The line itself would be a poor label, since some
    // of them run to hundreds of thousands of bytes.
    const char* name;
    std::string line;  // written as it stands
    // The full error object. Its last argument is the account id in rows where the engine ties the
    // refusal to an account, and empty otherwise; list_messages with a bad limit names an account
    // yet expects it empty. That field is part of the comparison, so changing it breaks clients
    // and this table alike.
    json error;
  } cases[] = {
      {"200,000 nested arrays in a command's args",
       R"({"id":"q","cmd":"search","args":{"query":)" + nested(200000) + "}}",
       refusal("protocol", "request nested too deeply", false, "")},
      {"200,000 nested arrays in an agent tool's args",
       R"({"id":"q","cmd":"agent_call","args":{"tool":"search_messages","args":{"x":)" +
           nested(200000) + "}}}",
       refusal("protocol", "request nested too deeply", false, "")},
      {"a megabyte of search terms",
       json{{"id", "q"}, {"cmd", "search"}, {"args", {{"account_id", account}, {"query", repeated}}}}.dump(),
       refusal("protocol", too_long, false, "")},
      {"65 search terms",
       json{{"id", "q"}, {"cmd", "search"}, {"args", {{"query", many_terms}}}}.dump(),
       refusal("protocol", too_long, false, "")},
      {"an event search past the limit",
       json{{"id", "q"}, {"cmd", "search_calendar_events"}, {"args", {{"query", repeated}}}}.dump(),
       refusal("protocol", too_long, false, "")},
      {"the agents' message search past the limit",
       json{{"id", "q"},
            {"cmd", "agent_call"},
            {"args", {{"token", token}, {"tool", "search_messages"},
                      {"args", {{"account_id", account}, {"query", many_terms}}}}}}.dump(),
       refusal("protocol", too_long, false, account)},
      {"a port given as text",
       json{{"id", "q"}, {"cmd", "update_account"}, {"args", {{"account_id", account}, {"imap_port", "1143"}}}}.dump(),
       refusal("protocol", "imap_port must be an integer", false, account)},
      {"a port past any integer",
       json{{"id", "q"}, {"cmd", "update_account"}, {"args", {{"account_id", account}, {"imap_port", 4294968289}}}}.dump(),
       refusal("protocol", "imap_port out of range (1..65535)", false, account)},
      {"a TLS flag given as text",
       json{{"id", "q"}, {"cmd", "add_account"}, {"args", {{"email", "x@example.test"}, {"imap_tls", "false"}}}}.dump(),
       refusal("protocol", "imap_tls must be a boolean", false, "")},
      {"a page size given as text",
       json{{"id", "q"}, {"cmd", "list_messages"}, {"args", {{"account_id", account}, {"limit", "5"}}}}.dump(),
       refusal("protocol", "limit must be an integer", false, "")},
      {"a flag given as a word",
       json{{"id", "q"}, {"cmd", "set_flags"}, {"args", {{"message_id", message}, {"seen", "yes"}}}}.dump(),
       refusal("protocol", "seen must be a boolean", false, "")},
      {"args that are no object",
       json{{"id", "q"}, {"cmd", "list_messages"}, {"args", json::array({account})}}.dump(),
       refusal("protocol", "args must be an object", false, "")},
      {"args that are no object for a command that reads none",
       json{{"id", "q"}, {"cmd", "status"}, {"args", "verbose"}}.dump(),
       refusal("protocol", "args must be an object", false, "")},
      {"args that are no object for an agent command that reads none",
       json{{"id", "q"}, {"cmd", "agent_audit_clear"}, {"args", json::array()}}.dump(),
       refusal("protocol", "args must be an object", false, "")},
      {"a message read without its id",
       json{{"id", "q"}, {"cmd", "get_message"}, {"args", json::object()}}.dump(),
       refusal("protocol", "message_id required", false, "")},
      {"an account command without its account",
       json{{"id", "q"}, {"cmd", "stop_sync"}, {"args", json::object()}}.dump(),
       refusal("protocol", "account_id required", false, "")},
      {"a new folder with a control byte",
       json{{"id", "q"}, {"cmd", "create_folder"}, {"args", {{"account_id", account}, {"folder", "A\x01B"}}}}.dump(),
       refusal("protocol", "folder must not contain a control character", false, account)},
      {"a move into a folder with a control byte",
       json{{"id", "q"}, {"cmd", "move_message"}, {"args", {{"message_id", message}, {"dest_folder", "A\x01"}}}}.dump(),
       refusal("protocol", "dest_folder must not contain a control character", false, "")},
      {"an import into a folder with a line break",
       json{{"id", "q"}, {"cmd", "import_eml"}, {"args", {{"account_id", account}, {"folder", "A\r"}}}}.dump(),
       refusal("protocol", "folder must not contain a control character", false, account)},
      {"a sync of a folder with a control byte",
       json{{"id", "q"}, {"cmd", "sync_folder"}, {"args", {{"account_id", account}, {"folder", "A\x7F"}}}}.dump(),
       refusal("protocol", "folder must not contain a control character", false, account)},
      {"a send preference given as a word",
       json{{"id", "q"}, {"cmd", "agent_set_send_prefs"}, {"args", {{"agent_id", agent_id}, {"hourly_cap", 5}, {"strict", "yes"}}}}.dump(),
       refusal("protocol", "strict must be a boolean", false, "")},
      {"retention days given as text",
       json{{"id", "q"}, {"cmd", "agent_set_retention"}, {"args", {{"days", "30"}}}}.dump(),
       refusal("protocol", "days is required", false, "")},
      {"an agent tool's message id given as a number",
       json{{"id", "q"},
            {"cmd", "agent_call"},
            {"args", {{"token", token}, {"tool", "get_message"}, {"args", {{"message_id", 7}}}}}}.dump(),
       refusal("protocol", "message_id must be a string", false, "")},
  };
  // The rows run one after another against the same daemon. The checks do not stop the test, so
  // one wrong refusal does not hide the results of the rows after it, and the status request after
  // each row ties a dead engine to the line that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_reply(c.line), (json{{"id", "q"}, {"ok", false}, {"error", c.error}}));
    EXPECT_TRUE(still_answers());
  }

  // Nothing the refusals named was stored: the port, the flags and the
  // send preferences are as they were, and no folder was made.
  json listed = client().result("list_accounts")["accounts"][0];
  // The account was added without a port, so 993 is what the engine stored by itself. The two port
  // rows tried "1143" and a number past 32 bits, and neither may have replaced it.
  EXPECT_EQ(listed["imap_port"], 993);
  // The imported message starts unseen. Had "yes" been taken as true in the set_flags row, this
  // would now read true.
  EXPECT_EQ(client().result("get_message", {{"message_id", message}})["flags"]["seen"], false);
  json prefs = client().result("agent_list")["agents"][0];
  // The refused request carried a valid hourly_cap of 5 beside the invalid strict. Finding 10 here
  // shows that the arguments are all checked before any is stored; saving them one by one would
  // leave 5 behind an answer that says it failed.
  EXPECT_EQ(prefs["send_hourly_cap"], 10);
  // The retention row sent "30" as text. A lenient conversion would have changed 90 to 30, and
  // with it how long audit entries are kept.
  EXPECT_EQ(client().result("agent_list")["audit_retention_days"], 90);
  // The one folder was there before the table ran. The rows that create, import into, sync or move
  // to a folder with a control character would each raise the count if the path were stored before
  // it was checked.
  EXPECT_EQ(client().result("list_folders", {{"account_id", account}})["folders"].size(), 1u);
}

// Covers a client that has not introduced itself yet. The depth check has to come before the
// handshake logic, because the line must be parsed before anyone can know that it is a hello.
TEST_F(BadRequests, DeepNestingIsRefusedBeforeHelloToo) {
  // A second connection to the same daemon, on which no handshake has been made. The fixture's own
  // client is past that stage and could not show this case.
  IpcClient fresh(e.daemon().socket_path());
  ASSERT_TRUE(fresh.connected());
  // Within the length a connection may send before its hello.
  fresh.write_raw(R"({"id":"n","cmd":"hello","x":)" + nested(30000) + "}\n");
  // The refusal still carries the id "n", so a client can match it to its request although the
  // request was too deep to be handled. It speaks of the nesting, not of the missing version,
  // which shows what is checked first.
  EXPECT_EQ(fresh.read_json(30000),
            Engine::fail("n", "protocol", "request nested too deeply", false, ""));
  // The same connection can still complete a proper handshake, so the refusal neither closes it
  // nor uses up its chance to say hello.
  EXPECT_TRUE(fresh.handshake(e.daemon().token()));
  EXPECT_TRUE(still_answers());
}

// Another process's write lock on the engine's database, held while this
// lives: the engine can still read, but none of its writes lands.
class HeldWriteLock {
 public:
  // Opens a second connection to the engine's database file and takes the lock in the constructor,
  // so the lock lasts as long as the object's scope. The checks here cannot be fatal ones, because
  // GoogleTest's ASSERT macros do not work in a constructor.
  explicit HeldWriteLock(const std::string& db_path) {
    sqlite3_open(db_path.c_str(), &db_);
    // Must come before BEGIN: the engine may be in the middle of a write of its own, and without a
    // timeout SQLite would report the database as busy at once. With it, the statement retries for
    // up to 10,000 milliseconds.
    sqlite3_busy_timeout(db_, 10000);
    // EXCLUSIVE takes the lock right away. A plain BEGIN would wait until the first write
    // statement, and as none follows here, the engine would never be kept out.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  // Ends the transaction without having written anything, then closes the handle. The test depends
  // on this happening at the end of the scope, since it repeats the refused command straight
  // afterwards.
  ~HeldWriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  // A copy would share the handle, and both destructors would then roll back and close it. The
  // same goes for assignment, which would also lose the handle held before.
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// What every writing command finds in the store before the lock is taken.
void seed_locked_store(Store& store) {
  std::string err;
  // acc-l receives nearly all the writes. acc-gone is kept apart for the commands that end in its
  // removal, so taking it away in the last row does not touch what the other rows use.
  for (const char* id : {"acc-l", "acc-gone"}) {
    Account a;
    a.id = id;
    a.email = std::string(id) + "@example.test";
    a.smtp_host = "smtp.example.test";
    // oauth_begin refuses an account that has no client_id, so without this the sign-in rows would
    // fail for a reason that has nothing to do with the lock.
    a.client_id = "client";
    store.add_account(a, err);
  }
  // Each folder serves certain rows: Old is renamed, Doomed deleted and Archive is the target of a
  // move. Snoozing needs a Snoozed folder and unsnoozing an INBOX, and without them those commands
  // are refused outright; a plain delete moves the message to Trash.
  for (const char* path : {"INBOX", "Snoozed", "Trash", "Old", "Doomed", "Archive"}) {
    Folder f;
    f.account_id = "acc-l";
    f.path = path;
    store.upsert_folder(f);
  }
  // One message for each command that changes one. Every row is repeated until it succeeds, so a
  // shared message would already be moved or deleted when the next row came to it. The one for
  // unsnoozing starts out in Snoozed.
  const struct {
    const char* id;
    const char* folder;
  } messages[] = {{"m-flags", "INBOX"}, {"m-move", "INBOX"},    {"m-trash", "INBOX"},
                  {"m-gone", "INBOX"},  {"m-tags", "INBOX"},    {"m-snooze", "INBOX"},
                  {"m-unsnooze", "Snoozed"}};
  // Runs from 1 to 7 over the messages. It must not start at 0: a message without a server UID is
  // treated as a local placeholder, and moving, snoozing or deleting it would be refused for that
  // instead.
  int64_t uid = 1;
  for (const auto& seed : messages) {
    Message m;
    m.id = seed.id;
    m.account_id = "acc-l";
    m.folder_path = seed.folder;
    m.uid = uid++;
    m.subject = seed.id;
    m.message_id = std::string("<") + seed.id + "@example.test>";
    m.date_iso = "2024-05-01T10:00:00Z";
    store.upsert_message(m);
  }
  // The calendar is stored before its events, which refer to it through calendar_id. It is not
  // marked read-only, as a read-only one would refuse the event rows with an error that no retry
  // can cure.
  CalendarInfo cal;
  cal.id = "cal-l";
  cal.account_id = "acc-l";
  cal.path = "/cal/l/";
  cal.name = "Work";
  store.upsert_calendar(cal);
  // Two events, because the update and the delete each need one that is still there when their row
  // runs. The id, the iCalendar UID and the file name in the href are all made from the same text.
  for (const char* uid_text : {"ev-update", "ev-delete"}) {
    CalEvent e;
    e.id = uid_text;
    e.calendar_id = "cal-l";
    e.account_id = "acc-l";
    e.icsuid = uid_text;
    e.href = std::string("/cal/l/") + uid_text + ".ics";
    e.title = uid_text;
    e.start_epoch = 1714557600;
    e.end_epoch = e.start_epoch + 3600;
    store.upsert_cal_event(e);
  }
  // Mirrors the calendar above: a writable book first, then one contact to update and one to
  // delete, each linked to the book by book_id and placed under its path.
  AddressBook book;
  book.id = "book-l";
  book.account_id = "acc-l";
  book.path = "/card/l/";
  book.name = "Friends";
  store.upsert_address_book(book);
  for (const char* uid_text : {"ct-update", "ct-delete"}) {
    Contact c;
    c.id = uid_text;
    c.book_id = "book-l";
    c.account_id = "acc-l";
    c.uid = uid_text;
    c.href = std::string("/card/l/") + uid_text + ".vcf";
    c.fn = uid_text;
    store.upsert_contact(c);
  }
}

// Every command that writes, refused while another process holds the
// database: none answers success for a write that did not land, each says
// it may be tried again, and each succeeds once the lock is gone.
TEST(LockedStore, EveryWriteThatDidNotLandIsAFailureWorthRetrying) {
  // The rows are written by the seed function handed to the constructor, not through commands.
  // That allows states the commands do not offer directly, such as a message that has a server UID
  // although no server was ever contacted.
  AccountDaemon e(seed_locked_store);
  ASSERT_TRUE(e.started());
  EngineClient& c = e.client();
  const std::string acc = "acc-l";

  // What the cases act on, made before the lock is taken.
  json agent = c.result("agent_register", json{{"name", "sender"}});
  const std::string agent_id = agent["agent_id"];
  // The agent_call row uses this token late in the table. That is why the token reset and the
  // revocation are aimed at the other agent: either one would make this token useless.
  const std::string token = agent["token"];
  c.result("agent_set_grant", json{{"agent_id", agent_id}, {"account_id", acc}, {"tier", "send"},
                                   {"risk_acknowledged", true}});
  // With strict set, the agent's sends wait for the user's confirmation. The approve and reject
  // rows need that, because both refuse a send that is not waiting.
  c.result("agent_set_send_prefs", json{{"agent_id", agent_id}, {"strict", true}});
  // Three sends, one each for approve, reject and recall. Each of those commands settles its send,
  // so one send could not serve all three.
  std::vector<std::string> sends;
  for (int i = 0; i < 3; ++i) {
    json sent = c.result("agent_call", json{{"token", token},
                                            {"tool", "send"},
                                            {"args", {{"account_id", acc},
                                                      {"to", json::array({"to@example.test"})},
                                                      {"subject", "s"}}}});
    sends.push_back(sent["send_id"]);
  }
  // A second agent that exists to have its token reset and then to be revoked. The table keeps
  // that order, since the token of a revoked agent can no longer be reset.
  const std::string other_agent = c.result("agent_register", json{{"name", "other"}})["agent_id"];
  const std::string question =
      c.result("agent_ask", json{{"text", "why?"}, {"agent_id", agent_id}})["question_id"];
  const std::string draft = c.result("save_draft", json{{"account_id", acc}, {"subject", "d"}})["id"];
  // The value passed as message_id here is the key by which the snooze_remove row later finds the
  // record; no stored message has that id.
  c.result("snooze_put", json{{"message_id", "snoozed-key"}, {"account_id", acc}});
  // The queue rows find these two entries by passing the op_id as queue_id. Retrying and dropping
  // get one each, so neither depends on what the other left.
  c.result("enqueue_migrated_ops",
           json{{"account_id", acc},
                {"ops", json::array({json{{"op_id", "op-retry"}, {"kind", "set_flags"}, {"payload", json::object()}},
                                     json{{"op_id", "op-drop"}, {"kind", "set_flags"}, {"payload", json::object()}}})}});
  // Begins a sign-in on acc-gone for the oauth_cancel row. It is kept off acc-l because the table
  // begins and completes a sign-in there.
  c.result("oauth_begin", json{{"account_id", "acc-gone"}, {"authorize_endpoint", "https://auth.test/a"}});
  const std::string session = c.result("bulk_import_begin", json{{"account_id", acc}})["session_id"];
  // Finishing and aborting both end a session, so each has its own. The other session has to stay
  // open through the rows that add folders, messages and drafts to it.
  const std::string doomed_session = c.result("bulk_import_begin", json{{"account_id", acc}})["session_id"];
  // Messages are accepted only for a folder registered with the account, so Imp is registered
  // before the lock is taken. The table's own folder row uses Imp2, so that it too has something
  // new to write.
  c.result("bulk_import_folders", json{{"session_id", session}, {"folders", json::array({"Imp"})}});

  // The order counts, as every row ends in success: bulk_import_finish follows the rows that use
  // its session, the token reset precedes the revocation, and acc-gone is removed last, after a
  // grant on it. The list_accounts tool only reads, yet an agent's call of it must also fail while
  // nothing can be written. A new writing command needs its own row, and its own data if it uses
  // something up.
  const struct {
    const char* cmd;
    json args;
  } cases[] = {
      {"add_account", {{"email", "new@example.test"}, {"password", "pw"}}},
      {"update_account", {{"account_id", acc}, {"display_name", "Me"}}},
      {"oauth_begin", {{"account_id", acc}, {"authorize_endpoint", "https://auth.test/a"}}},
      {"oauth_cancel", {{"account_id", "acc-gone"}}},
      {"oauth_complete", {{"account_id", acc}, {"access_token", "tok"}}},
      {"stop_sync", {{"account_id", acc}}},
      {"create_folder", {{"account_id", acc}, {"folder", "New"}}},
      {"rename_folder", {{"account_id", acc}, {"folder", "Old"}, {"new_folder", "Renamed"}}},
      {"delete_folder", {{"account_id", acc}, {"folder", "Doomed"}}},
      {"set_flags", {{"message_id", "m-flags"}, {"seen", true}}},
      {"move_message", {{"message_id", "m-move"}, {"dest_folder", "Archive"}}},
      {"delete_message", {{"message_id", "m-trash"}}},
      {"delete_message", {{"message_id", "m-gone"}, {"permanent", true}}},
      {"set_message_tags", {{"message_id", "m-tags"}, {"add", json::array({"work"})}}},
      {"snooze_message", {{"message_id", "m-snooze"}, {"due_at_ms", 1900000000000}}},
      {"unsnooze_message", {{"message_id", "m-unsnooze"}}},
      {"snooze_put", {{"message_id", "another-key"}, {"account_id", acc}}},
      {"snooze_remove", {{"key", "snoozed-key"}}},
      {"import_eml", {{"account_id", acc}, {"raw", "Subject: imported\r\n\r\nbody"}}},
      {"save_draft", {{"account_id", acc}, {"subject", "new draft"}}},
      {"delete_draft", {{"draft_id", draft}}},
      {"send", {{"account_id", acc}, {"to", "to@example.test"}, {"subject", "s"}}},
      {"queue_retry", {{"queue_id", "op-retry"}}},
      {"queue_drop", {{"queue_id", "op-drop"}}},
      {"enqueue_migrated_ops",
       {{"account_id", acc},
        {"ops", json::array({json{{"op_id", "op-new"}, {"kind", "set_flags"}, {"payload", json::object()}}})}}},
      {"set_calendar_visibility", {{"calendar_id", "cal-l"}, {"visible", false}}},
      {"create_calendar_event", {{"calendar_id", "cal-l"}, {"title", "new"}}},
      {"update_calendar_event", {{"event_id", "ev-update"}, {"title", "changed"}}},
      {"delete_calendar_event", {{"event_id", "ev-delete"}}},
      {"create_contact", {{"book_id", "book-l"}, {"fn", "New Friend"}}},
      {"update_contact", {{"contact_id", "ct-update"}, {"fn", "Changed"}}},
      {"delete_contact", {{"contact_id", "ct-delete"}}},
      {"bulk_import_begin", {{"email", "imported@example.test"}}},
      {"bulk_import_folders", {{"session_id", session}, {"folders", json::array({"Imp2"})}}},
      {"bulk_import_messages",
       {{"session_id", session}, {"folder", "Imp"}, {"messages", json::array({json{{"subject", "one"}, {"uid", 5}}})}}},
      {"bulk_import_drafts", {{"session_id", session}, {"drafts", json::array({json{{"subject", "d"}}})}}},
      {"bulk_import_finish", {{"session_id", session}}},
      {"bulk_import_abort", {{"session_id", doomed_session}}},
      {"agent_register", {{"name", "late"}}},
      {"agent_set_grant", {{"agent_id", agent_id}, {"account_id", "acc-gone"}, {"tier", "read"}}},
      {"agent_reset_token", {{"agent_id", other_agent}}},
      {"agent_audit_clear", json::object()},
      {"agent_set_retention", {{"days", 30}}},
      {"agent_set_default", {{"agent_id", agent_id}}},
      {"agent_set_send_prefs", {{"agent_id", agent_id}, {"hourly_cap", 5}}},
      {"agent_send_approve", {{"send_id", sends[0]}}},
      {"agent_send_reject", {{"send_id", sends[1]}}},
      {"agent_send_recall", {{"send_id", sends[2]}}},
      {"agent_ask", {{"text", "and now?"}, {"agent_id", agent_id}}},
      {"agent_question_delete", {{"question_id", question}}},
      {"agent_call", {{"token", token}, {"tool", "list_accounts"}}},
      {"agent_revoke", {{"agent_id", other_agent}}},
      {"remove_account", {{"account_id", "acc-gone"}}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.cmd) + " " + t.args.dump());
    // Declared outside the block so that the reply outlives the lock. The comparison then happens
    // when the database is free again.
    json reply;
    {
      // Taken anew for each row and held for this one call only. The closing brace releases it,
      // which the repeated call below relies on.
      HeldWriteLock lock(e.daemon().db_path());
      reply = c.call(t.cmd, t.args);
    }
    // A call that brings no usable reply may yield something that is no object, on which value()
    // would throw and end the whole table. Turning it into an empty error lets the row fail and
    // the next ones run.
    const json error = reply.is_object() ? reply.value("error", json::object()) : json::object();
    // Checks the category and the retryable flag together but not the wording, which may differ
    // between commands. A command that wrongly claims success has no error and shows up as an
    // empty category with false, against "local" with true.
    EXPECT_EQ(json({error.value("category", ""), error.value("retryable", false)}),
              json({"local", true}))
        << reply;
    // Sends the very same request again. Besides showing that the retry hint is true, it catches a
    // refused write that left something behind: if create_folder had stored "New" the first time,
    // this call would be told that the folder already exists.
    json again = c.call(t.cmd, t.args);
    EXPECT_EQ(again.value("ok", false), true) << again;
  }
}


// What the refusals below find in the store: an account with folders,
// messages both on the server and only here, a message of an account that
// is gone, accounts of providers without CardDAV, and writable and
// read-only calendars and address books.
void seed_refusal_store(Store& store) {
  std::string err;
  // The profiles decide which text sync_contacts answers with: "gmail" and "qq" each have their
  // own. acc-q carries most of the rows, and acc-bare is an ordinary account that lacks folders
  // and that no agent is granted.
  const struct {
    const char* id;
    const char* profile;
  } accounts[] = {{"acc-q", ""}, {"acc-bare", ""}, {"acc-gmail", "gmail"}, {"acc-qq", "qq"}};
  for (const auto& seed : accounts) {
    Account a;
    a.id = seed.id;
    a.email = std::string(seed.id) + "@example.test";
    a.provider_profile = seed.profile;
    store.add_account(a, err);
  }
  // What is absent matters as much as what is present: acc-bare has neither INBOX nor Snoozed, and
  // acc-q has no archive folder, and each gap brings about a refusal. Junk is protected through
  // its special_use, while Trash has none and must be recognised by its name.
  const struct {
    const char* account;
    const char* path;
    const char* special_use;
  } folders[] = {{"acc-q", "INBOX", ""},  {"acc-q", "Trash", ""},   {"acc-q", "Junk", "\\Junk"},
                 {"acc-q", "Old", ""},    {"acc-q", "Old2", ""},    {"acc-q", "Snoozed", ""},
                 {"acc-bare", "Work", ""}};
  for (const auto& seed : folders) {
    Folder f;
    f.account_id = seed.account;
    f.path = seed.path;
    f.special_use = seed.special_use;
    store.upsert_folder(f);
  }
  // m-orphan belongs to an account that is not in the list above, so refetching it finds the
  // message but then no account. m-local has UID 0, which brings about the refusals for messages
  // without a server copy.
  const struct {
    const char* id;
    const char* account;
    const char* folder;
    int64_t uid;
  } messages[] = {{"m-server", "acc-q", "INBOX", 5},
                  {"m-local", "acc-q", "Old", 0},
                  {"m-bare", "acc-bare", "Work", 7},
                  {"m-orphan", "acc-missing", "INBOX", 3}};
  for (const auto& seed : messages) {
    Message m;
    m.id = seed.id;
    m.account_id = seed.account;
    m.folder_path = seed.folder;
    m.uid = seed.uid;
    // The one under UID 0 is a sent copy the server does not have yet.
    m.origin = seed.uid > 0 ? MessageOrigin::server : MessageOrigin::sent;
    m.subject = seed.id;
    m.date_iso = "2024-05-01T10:00:00Z";
    store.upsert_message(m);
  }
  // Records the attachment's name, type and size for a message that has no server copy. Fetching
  // it must therefore fail in its own way, with the bytes neither stored here nor to be had from a
  // server.
  store.add_attachment_full("m-local", "a.pdf", "application/pdf", 10, "", false, "");
  // The first pass makes the writable pair and the second the read-only one. The display names
  // Holidays and Shared are quoted in the refusals, so renaming them here means changing the
  // expected texts too.
  for (bool read_only : {false, true}) {
    CalendarInfo cal;
    cal.id = read_only ? "cal-ro" : "cal-q";
    cal.account_id = "acc-q";
    cal.path = read_only ? "/cal/ro/" : "/cal/q/";
    cal.name = read_only ? "Holidays" : "Work";
    cal.read_only = read_only;
    store.upsert_calendar(cal);
    AddressBook book;
    book.id = read_only ? "book-ro" : "book-q";
    book.account_id = "acc-q";
    book.path = read_only ? "/card/ro/" : "/card/q/";
    book.name = read_only ? "Shared" : "Friends";
    book.read_only = read_only;
    store.upsert_address_book(book);
  }
  // Lies in the read-only calendar, so that deleting it gets past the lookup and is stopped by the
  // calendar. The refusal then names cal-ro, not the event.
  CalEvent e;
  e.id = "ev-ro";
  e.calendar_id = "cal-ro";
  e.account_id = "acc-q";
  e.icsuid = "ev-ro";
  e.href = "/cal/ro/ev-ro.ics";
  e.start_epoch = 1714557600;
  e.end_epoch = e.start_epoch + 3600;
  store.upsert_cal_event(e);
  // The counterpart for address books: the contact exists, so the delete is refused because of its
  // book, and the refusal carries book-ro.
  Contact c;
  c.id = "ct-ro";
  c.book_id = "book-ro";
  c.account_id = "acc-q";
  c.uid = "ct-ro";
  c.href = "/card/ro/ct-ro.vcf";
  c.fn = "Ro";
  store.upsert_contact(c);
}

// The reply to one request line, events passed over.
json reply_to(EngineClient& client, const json& request) {
  client.ipc().send_json(request);
  // Something that is no object is handed back at once instead of being searched for an "event"
  // key, so a failed read ends the wait. After 100 events the null value goes back and fails the
  // comparison.
  for (int i = 0; i < 100; ++i) {
    json reply = client.ipc().read_json(30000);
    if (!reply.is_object() || !reply.contains("event")) return reply;
  }
  return json();
}

// Every refusal whose text the engine's documentation promises, each
// brought about through the socket and answered exactly.
TEST(QuotedRefusals, EachConditionIsAnsweredWithItsText) {
  AccountDaemon e(seed_refusal_store);
  ASSERT_TRUE(e.started());
  EngineClient& c = e.client();
  const std::string acc = "acc-q";

  // Before any agent is registered, none can be asked.
  EXPECT_EQ(c.call("agent_ask", json{{"text", "anyone?"}})["error"],
            refusal("local", "no agent is connected; connect an agent first", false, ""));

  // Agents: a user of every tier, a stranger, one revoked, and two whose
  // hourly cap is spent.
  auto agent = [&](const std::string& name, const std::string& tier, const json& prefs) {
    // Registers an agent, grants it a tier on acc-q if one is given, sets its send preferences and
    // returns the registration, from which the cases take both agent_id and token.
    json made = c.result("agent_register", json{{"name", name}});
    // An empty tier skips the grant. The agent that is about to be revoked needs none, since its
    // refusals concern the agent itself and not an account.
    if (!tier.empty()) {
      c.result("agent_set_grant", json{{"agent_id", made["agent_id"]}, {"account_id", acc},
                                       {"tier", tier}, {"risk_acknowledged", true}});
    }
    // The preferences come in as a const reference, so a copy takes the agent_id. An empty object
    // leads to a request that names the agent and sets nothing.
    json p = prefs;
    p["agent_id"] = made["agent_id"];
    c.result("agent_set_send_prefs", p);
    return made;
  };
  const json sender = agent("sender", "send", json{{"strict", true}});
  const json reader = agent("reader", "read", json::object());
  const json viewer = agent("viewer", "read", json::object());
  // Not strict and allowed one send an hour: the single send made below uses that up, so the next
  // one runs into the cap. Its send also does not wait for confirmation, which the approve row
  // needs.
  const json other = agent("other", "send", json{{"strict", false}, {"hourly_cap", 1}});
  // A cap of 0 means drafts only. The agent still holds the send tier, which covers organizing
  // too, so the rows with missing arguments for flags, moves and snoozes can use it and get past
  // the tier check.
  const json capped = agent("capped", "send", json{{"hourly_cap", 0}});
  const json revoked = agent("revoked", "", json::object());
  // Revoking keeps the agent known. Its token is answered with "has been revoked", while a call
  // without a token gets "unknown agent token".
  c.result("agent_revoke", json{{"agent_id", revoked["agent_id"]}});
  // Only builds the args of an agent_call; the table uses it to put a tool call in a row without
  // sending it. The helper after it sends the call and returns the result, for setup steps that
  // must succeed.
  auto tool = [&](const json& who, const std::string& name, const json& args) {
    return json{{"token", who["token"]}, {"tool", name}, {"args", args}};
  };
  auto run = [&](const json& who, const std::string& name, const json& args) {
    return c.result("agent_call", tool(who, name, args));
  };
  // Has a cc address but no to address. The row that sends it expects the answer that the draft
  // has no recipients.
  const std::string no_to_draft =
      run(sender, "create_draft", json{{"account_id", acc}, {"cc", json::array({"c@example.test"})}})["draft"]["id"];
  const std::string other_draft =
      run(other, "create_draft", json{{"account_id", acc}, {"to", json::array({"t@example.test"})}})["draft"]["id"];
  // Spends the only send this agent has for the hour, so it must come before the row that sends
  // the second draft. The send id serves twice more: the approve row finds it not waiting, and
  // another agent asking for its status is told that it was not found.
  const std::string held = run(other, "send", json{{"draft_id", other_draft}})["send_id"];
  // Made but not sent. The refusal at the cap promises that the draft is kept and quotes its id,
  // so the id has to be known when the table is built.
  const std::string over_cap =
      run(other, "create_draft", json{{"account_id", acc}, {"to", json::array({"t@example.test"})}})["draft"]["id"];
  const std::string recalled =
      run(sender, "send", json{{"account_id", acc}, {"to", json::array({"t@example.test"})}})["send_id"];
  // Recalls the send at once, so the rows find it settled: rejecting it says that it is not
  // awaiting confirmation, and recalling it again says that it can no longer be recalled.
  c.result("agent_send_recall", json{{"send_id", recalled}});
  const std::string to_other =
      c.result("agent_ask", json{{"text", "q1"}, {"agent_id", other["agent_id"]}})["question_id"];
  const std::string answered =
      c.result("agent_ask", json{{"text", "q2"}, {"agent_id", sender["agent_id"]}})["question_id"];
  // Answers the question once so that the row answering it again is told it is not pending. The
  // row without an answer uses the same question and still hears that an answer is required, so
  // the text is checked before the state.
  run(sender, "answer_question", json{{"question_id", answered}, {"answer", "yes"}});
  // Made the default first and revoked afterwards, because a revoked agent cannot become the
  // default. The agent_ask row that names no agent then falls back to this one and is told that it
  // is revoked.
  c.result("agent_set_default", json{{"agent_id", reader["agent_id"]}});
  c.result("agent_revoke", json{{"agent_id", reader["agent_id"]}});

  // The seed gave the attachment no id of its own, so the test reads it back from the message.
  const std::string attachment =
      c.result("get_message", json{{"message_id", "m-local"}})["attachments"][0]["id"];

  // Import sessions: one open, one finished.
  const std::string session = c.result("bulk_import_begin", json{{"account_id", acc}})["session_id"];
  const std::string finished = c.result("bulk_import_begin", json{{"account_id", acc}})["session_id"];
  // A finished session is still known, which gives two different answers: "not active (state:
  // finished)" for this one and "not found" where no session is named.
  c.result("bulk_import_finish", json{{"session_id", finished}});

  // Holds 1001 empty objects. An empty entry would be refused by itself for lacking op_id and
  // kind, so the answer about too many ops shows that the number is checked before the contents.
  json many_ops = json::array();
  for (int i = 0; i < 1001; ++i) many_ops.push_back(json::object());
  json many_messages = json::array();
  // One more than the limit of 500 that the refusal quotes. The text also gives the number
  // received, 501, so both must agree with this loop.
  for (int i = 0; i < 501; ++i) many_messages.push_back(json::object());
  const std::string not_available =
      "tool is not available to agents in this version: create_folder (draft/send opens in P3; "
      "folder/contact/calendar writes are outside the v1 scope)";

  // Several rows fix which check comes first. bulk_import_nothing is "session not found" without a
  // session and an unknown command with an open one, so the session is looked up before the name.
  // Lengths and ranges are tried one past the limit: 81 characters for a name limit of 80, 20001
  // for 20000, and 601 for an undo window of 600.
  const struct {
    // Written without an id, which the loop adds. Folder paths are given as IMAP encodes them:
    // "B\xC3\xBCro" is raw UTF-8 and is refused, because modified UTF-7 consists of ASCII
    // characters only.
    json request;
    // The last argument names what the refusal is about, and that differs by command: an account,
    // a folder path, a calendar or book, or nothing. The same "account not found" carries the id
    // for update_account but an empty string for start_sync. The texts are compared exactly, the
    // Chinese ones included.
    json error;
  } cases[] = {
      // The dispatcher and the import session route.
      {{{"cmd", "Hello"}}, refusal("protocol", "unknown command: Hello", false, "")},
      {{{"cmd", "bulk_import_nothing"}}, refusal("local", "import session not found", false, "")},
      {{{"cmd", "bulk_import_folders"}, {"args", {{"session_id", finished}}}},
       refusal("protocol", "import session is not active (state: finished)", false, acc)},
      {{{"cmd", "bulk_import_nothing"}, {"args", {{"session_id", session}}}},
       refusal("protocol", "unknown command: bulk_import_nothing", false, "")},
      // Accounts and sign-in.
      {{{"cmd", "add_account"}, {"args", {{"imap_host", "mail.example.test"}}}},
       refusal("protocol", "email is required", false, "")},
      {{{"cmd", "update_account"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"cmd", "remove_account"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"cmd", "oauth_begin"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "")},
      {{{"cmd", "oauth_begin"}, {"args", {{"account_id", acc}, {"authorize_endpoint", ""}}}},
       refusal("protocol",
               "authorize_endpoint and account client_id are required (provider config, not "
               "hard-coded)",
               false, acc)},
      {{{"cmd", "oauth_complete"}, {"args", {{"account_id", acc}}}},
       refusal("protocol", "oauth_complete needs an access_token (token exchange result) or code",
               false, acc)},
      {{{"cmd", "start_sync"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "")},
      {{{"cmd", "rebuild_account"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      // Folders.
      {{{"cmd", "create_folder"}, {"args", {{"account_id", "acc-nope"}, {"folder", "X"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"cmd", "create_folder"}, {"args", {{"account_id", acc}}}},
       refusal("protocol", "folder path is required", false, acc)},
      {{{"cmd", "create_folder"}, {"args", {{"account_id", acc}, {"folder", "New\n"}}}},
       refusal("protocol", "folder path is required", false, acc)},
      {{{"cmd", "delete_folder"}, {"args", {{"account_id", acc}, {"path", ""}}}},
       refusal("protocol", "folder path is required", false, acc)},
      {{{"cmd", "create_folder"}, {"args", {{"account_id", acc}, {"folder", "B\xC3\xBCro"}}}},
       refusal("protocol", "folder path is not valid IMAP modified UTF-7: B\xC3\xBCro", false,
               "B\xC3\xBCro")},
      {{{"cmd", "create_folder"}, {"args", {{"account_id", acc}, {"folder", "Old"}}}},
       refusal("local", "folder already exists: Old", false, "Old")},
      {{{"cmd", "rename_folder"}, {"args", {{"account_id", acc}, {"folder", "Old"}}}},
       refusal("protocol", "folder and new_folder are required", false, acc)},
      {{{"cmd", "rename_folder"}, {"args", {{"account_id", acc}, {"folder", "Old"}, {"new_folder", "\xC3\x84"}}}},
       refusal("protocol", "folder path is not valid IMAP modified UTF-7: \xC3\x84", false, "\xC3\x84")},
      {{{"cmd", "rename_folder"}, {"args", {{"account_id", acc}, {"folder", "inbox"}, {"new_folder", "X"}}}},
       refusal("local", "special-use folder cannot be renamed: inbox", false, "inbox")},
      {{{"cmd", "rename_folder"}, {"args", {{"account_id", acc}, {"folder", "Junk"}, {"new_folder", "X"}}}},
       refusal("local", "special-use folder cannot be renamed: Junk", false, "Junk")},
      {{{"cmd", "rename_folder"}, {"args", {{"account_id", acc}, {"folder", "Nope"}, {"new_folder", "X"}}}},
       refusal("local", "folder not found: Nope", false, "Nope")},
      {{{"cmd", "rename_folder"}, {"args", {{"account_id", acc}, {"folder", "Old"}, {"new_folder", "Old2"}}}},
       refusal("local", "folder already exists: Old2", false, "Old2")},
      {{{"cmd", "delete_folder"}, {"args", {{"account_id", acc}, {"folder", "Trash"}}}},
       refusal("local", "special-use folder cannot be deleted: Trash", false, "Trash")},
      {{{"cmd", "delete_folder"}, {"args", {{"account_id", acc}, {"folder", "Junk"}}}},
       refusal("local", "special-use folder cannot be deleted: Junk", false, "Junk")},
      {{{"cmd", "delete_folder"}, {"args", {{"account_id", acc}, {"folder", "Nope"}}}},
       refusal("local", "folder not found: Nope", false, "Nope")},
      // Messages, tags and snoozes.
      {{{"cmd", "get_message"}, {"args", {{"message_id", "m-nope"}}}},
       refusal("local", "message not found", false, "")},
      {{{"cmd", "set_flags"}, {"args", json::object()}}, refusal("local", "message not found", false, "")},
      {{{"cmd", "set_message_tags"}, {"args", {{"message_id", "m-nope"}}}},
       refusal("local", "message not found", false, "")},
      {{{"cmd", "move_message"}, {"args", {{"message_id", "m-local"}, {"dest_folder", "Old2"}}}},
       refusal("local", "local placeholder has no server copy; move not queued", false, "")},
      {{{"cmd", "move_message"}, {"args", {{"message_id", "m-server"}}}},
       refusal("protocol", "dest_folder required", false, "")},
      {{{"cmd", "delete_message"}, {"args", {{"message_id", "m-local"}}}},
       refusal("local", "local placeholder has no server copy; move to trash not queued", false, "")},
      {{{"cmd", "snooze_message"}, {"args", {{"message_id", "m-server"}}}},
       refusal("protocol", "due_at_ms required", false, "")},
      {{{"cmd", "snooze_message"}, {"args", {{"message_id", "m-server"}, {"due_at_ms", 0}}}},
       refusal("protocol", "due_at_ms required", false, "")},
      {{{"cmd", "snooze_message"}, {"args", {{"message_id", "m-bare"}, {"due_at_ms", 1}}}},
       refusal("local", "no_snoozed_folder", false, "")},
      {{{"cmd", "snooze_message"}, {"args", {{"message_id", "m-local"}, {"due_at_ms", 1}}}},
       refusal("local", "local placeholder has no server copy; snooze not queued", false, "")},
      {{{"cmd", "unsnooze_message"}, {"args", {{"message_id", "m-bare"}}}},
       refusal("local", "no_inbox_folder", false, "")},
      {{{"cmd", "unsnooze_message"}, {"args", {{"message_id", "m-local"}}}},
       refusal("local", "local placeholder has no server copy; unsnooze not queued", false, "")},
      {{{"cmd", "snooze_put"}, {"args", {{"preset", "later"}}}},
       refusal("protocol", "record.message_id required", false, "")},
      // Attachments and refetches.
      {{{"cmd", "fetch_attachment"}, {"args", {{"message_id", "m-nope"}, {"attachment_id", "x"}}}},
       refusal("local", "message not found", false, "")},
      {{{"cmd", "fetch_attachment"}, {"args", {{"message_id", "m-server"}, {"attachment_id", "x"}}}},
       refusal("local", "attachment not found", false, "")},
      {{{"cmd", "fetch_attachment"}, {"args", {{"message_id", "m-local"}, {"attachment_id", attachment}}}},
       refusal("local", "attachment bytes are not local and the message has no server copy to fetch from",
               false, "")},
      {{{"cmd", "refetch_message"}, {"args", {{"message_id", "m-local"}}}},
       refusal("local", "message has no server copy to refetch from", false, "")},
      {{{"cmd", "refetch_message"}, {"args", {{"message_id", "m-orphan"}}}},
       refusal("local", "account not found", false, "")},
      // Sends, the queue and drafts.
      {{{"cmd", "send"}, {"args", {{"account_id", "acc-nope"}, {"to", "t@example.test"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"cmd", "send"}, {"args", {{"account_id", acc}, {"to", " , "}}}},
       refusal("local", "send has no recipients: to/cc/bcc are all empty", false, acc)},
      {{{"cmd", "queue_retry"}, {"args", {{"queue_id", "op-nope"}}}},
       refusal("local", "queue item not found", false, "")},
      {{{"cmd", "queue_drop"}, {"args", {{"queue_id", "op-nope"}}}},
       refusal("local", "queue item not found", false, "")},
      {{{"cmd", "enqueue_migrated_ops"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "")},
      {{{"cmd", "enqueue_migrated_ops"}, {"args", {{"account_id", acc}, {"ops", "set_flags"}}}},
       refusal("protocol", "ops must be an array", false, acc)},
      {{{"cmd", "enqueue_migrated_ops"}, {"args", {{"account_id", acc}, {"ops", many_ops}}}},
       refusal("protocol", "too many ops in one call", false, acc)},
      {{{"cmd", "enqueue_migrated_ops"}, {"args", {{"account_id", acc}, {"ops", json::array({7})}}}},
       refusal("protocol", "op entry must be an object", false, acc)},
      {{{"cmd", "enqueue_migrated_ops"},
        {"args", {{"account_id", acc}, {"ops", json::array({json{{"kind", "set_flags"}}})}}}},
       refusal("protocol", "op entry needs op_id, kind and an object payload", false, acc)},
      {{{"cmd", "enqueue_migrated_ops"},
        {"args", {{"account_id", acc}, {"ops", json::array({json{{"op_id", "o"}, {"kind", "move"}}})}}}},
       refusal("protocol", "unsupported migrated op kind: move", false, acc)},
      {{{"cmd", "get_draft"}, {"args", {{"draft_id", "dft-nope"}}}}, refusal("local", "draft not found", false, "")},
      {{{"cmd", "delete_draft"}, {"args", {{"draft_id", "dft-nope"}}}},
       refusal("local", "draft not found", false, "")},
      // Bulk imports.
      {{{"cmd", "bulk_import_begin"}, {"args", {{"email", "x@example.test"}, {"password", nullptr}}}},
       refusal("protocol",
               "bulk_import_begin must not carry credentials; the account is registered as "
               "needs_reauth (SPEC-ENGINE-002 v1.2)",
               false, "")},
      {{{"cmd", "bulk_import_begin"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"cmd", "bulk_import_begin"}, {"args", {{"display_name", "X"}}}},
       refusal("protocol", "email is required", false, "")},
      {{{"cmd", "bulk_import_folders"}, {"args", {{"session_id", session}, {"folders", "INBOX"}}}},
       refusal("protocol", "folders must be an array", false, acc)},
      {{{"cmd", "bulk_import_folders"}, {"args", {{"session_id", session}, {"folders", json::array({json{{"special_use", "\\Sent"}}})}}}},
       refusal("protocol", "folder entry without path", false, acc)},
      {{{"cmd", "bulk_import_messages"}, {"args", {{"session_id", session}, {"folder", "Nope"}}}},
       refusal("protocol", "folder is not registered for this account: Nope", false, acc)},
      {{{"cmd", "bulk_import_messages"}, {"args", {{"session_id", session}}}},
       refusal("protocol", "folder is not registered for this account: ", false, acc)},
      {{{"cmd", "bulk_import_messages"}, {"args", {{"session_id", session}, {"folder", "Old"}, {"messages", 1}}}},
       refusal("protocol", "messages must be an array", false, acc)},
      {{{"cmd", "bulk_import_messages"},
        {"args", {{"session_id", session}, {"folder", "Old"}, {"messages", many_messages}}}},
       refusal("protocol", "batch rejected: 501 messages exceeds the per-batch limit of 500", false, acc)},
      {{{"cmd", "bulk_import_messages"},
        {"args", {{"session_id", session}, {"folder", "Old"}, {"messages", json::array({"m"})}}}},
       refusal("protocol", "message entry must be an object", false, acc)},
      {{{"cmd", "bulk_import_drafts"}, {"args", {{"session_id", session}, {"drafts", "d"}}}},
       refusal("protocol", "drafts must be an array", false, acc)},
      {{{"cmd", "bulk_import_drafts"}, {"args", {{"session_id", session}, {"drafts", json::array({1})}}}},
       refusal("protocol", "draft entry must be an object", false, acc)},
      // Calendars and contacts.
      {{{"cmd", "sync_calendars"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"cmd", "get_calendar_event"}, {"args", {{"event_id", "ev-nope"}}}},
       refusal("local", "calendar event not found", false, "ev-nope")},
      {{{"cmd", "search_calendar_events"}, {"args", json::object()}},
       refusal("protocol", "query is required", false, "")},
      {{{"cmd", "set_calendar_visibility"}, {"args", {{"calendar_id", "cal-nope"}}}},
       refusal("local", "calendar not found", false, "cal-nope")},
      {{{"cmd", "create_calendar_event"}, {"args", {{"event", {{"calendar_id", "cal-q"}, {"title", "t"}}}}}},
       refusal("local", "calendar not found", false, "")},
      {{{"cmd", "create_calendar_event"}, {"args", {{"calendar_id", "cal-ro"}, {"title", "t"}}}},
       refusal("local", "calendar is read-only: Holidays", false, "cal-ro")},
      {{{"cmd", "update_calendar_event"}, {"args", {{"event_id", "ev-nope"}}}},
       refusal("local", "calendar event not found", false, "ev-nope")},
      {{{"cmd", "delete_calendar_event"}, {"args", {{"event_id", "ev-ro"}}}},
       refusal("local", "calendar is read-only: Holidays", false, "cal-ro")},
      {{{"cmd", "sync_contacts"}, {"args", {{"account_id", "acc-nope"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"cmd", "sync_contacts"}, {"args", {{"account_id", "acc-gmail"}}}},
       refusal("no_carddav",
               "Gmail 当前授权范围不包含通讯录，无法同步联系人（需在 Google "
               "授权中追加通讯录权限并重新授权后才可同步）。",
               false, "acc-gmail")},
      {{{"cmd", "sync_contacts"}, {"args", {{"account_id", "acc-qq"}}}},
       refusal("no_carddav", "该邮箱服务不提供 CardDAV，无法通过此方式同步联系人。", false, "acc-qq")},
      {{{"cmd", "get_contact"}, {"args", {{"contact_id", "ct-nope"}}}},
       refusal("local", "contact not found", false, "ct-nope")},
      {{{"cmd", "create_contact"}, {"args", {{"book_id", "book-nope"}, {"fn", "F"}}}},
       refusal("local", "address book not found", false, "book-nope")},
      {{{"cmd", "create_contact"}, {"args", {{"book_id", "book-ro"}, {"fn", "F"}}}},
       refusal("local", "address book is read-only: Shared", false, "book-ro")},
      {{{"cmd", "update_contact"}, {"args", {{"contact_id", "ct-nope"}}}},
       refusal("local", "contact not found", false, "ct-nope")},
      {{{"cmd", "delete_contact"}, {"args", {{"contact_id", "ct-ro"}}}},
       refusal("local", "address book is read-only: Shared", false, "book-ro")},
      // The user's agent commands.
      {{{"cmd", "agent_nothing"}}, refusal("protocol", "unknown agent command: agent_nothing", false, "")},
      {{{"cmd", "agent_register"}, {"args", json::object()}},
       refusal("protocol", "agent name is required (max 80 chars)", false, "")},
      {{{"cmd", "agent_register"}, {"args", {{"name", 7}}}},
       refusal("protocol", "agent name is required (max 80 chars)", false, "")},
      {{{"cmd", "agent_register"}, {"args", {{"name", std::string(81, 'n')}}}},
       refusal("protocol", "agent name is required (max 80 chars)", false, "")},
      {{{"cmd", "agent_set_grant"}, {"args", {{"agent_id", "agt-nope"}, {"account_id", acc}, {"tier", "read"}}}},
       refusal("local", "agent not found", false, "")},
      {{{"cmd", "agent_set_grant"}, {"args", {{"agent_id", revoked["agent_id"]}, {"account_id", acc}, {"tier", "read"}}}},
       refusal("local", "agent is revoked; register it again to re-enable", false, "")},
      {{{"cmd", "agent_set_grant"}, {"args", {{"agent_id", sender["agent_id"]}, {"account_id", "acc-nope"}, {"tier", "read"}}}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"cmd", "agent_set_grant"}, {"args", {{"agent_id", sender["agent_id"]}, {"account_id", acc}, {"tier", "Send"}}}},
       refusal("protocol", "unknown tier: Send", false, "")},
      {{{"cmd", "agent_set_grant"}, {"args", {{"agent_id", sender["agent_id"]}, {"account_id", acc}}}},
       refusal("protocol", "unknown tier: ", false, "")},
      {{{"cmd", "agent_revoke"}, {"args", {{"agent_id", "agt-nope"}}}}, refusal("local", "agent not found", false, "")},
      {{{"cmd", "agent_reset_token"}, {"args", {{"agent_id", revoked["agent_id"]}}}},
       refusal("local", "agent is revoked; a revoked token cannot be reset", false, "")},
      {{{"cmd", "agent_set_retention"}, {"args", json::object()}}, refusal("protocol", "days is required", false, "")},
      {{{"cmd", "agent_set_retention"}, {"args", {{"days", "30"}}}}, refusal("protocol", "days is required", false, "")},
      {{{"cmd", "agent_set_retention"}, {"args", {{"days", 3651}}}},
       refusal("protocol", "days out of range (0 = never auto-prune)", false, "")},
      {{{"cmd", "agent_set_default"}, {"args", json::object()}}, refusal("local", "agent not found", false, "")},
      {{{"cmd", "agent_set_default"}, {"args", {{"agent_id", revoked["agent_id"]}}}},
       refusal("local", "agent is revoked", false, "")},
      {{{"cmd", "agent_set_send_prefs"}, {"args", {{"agent_id", sender["agent_id"]}, {"hourly_cap", "5"}}}},
       refusal("protocol", "hourly_cap must be a number", false, "")},
      {{{"cmd", "agent_set_send_prefs"}, {"args", {{"agent_id", sender["agent_id"]}, {"hourly_cap", 10001}}}},
       refusal("protocol", "hourly_cap out of range (0..10000; 0 = draft-only)", false, "")},
      {{{"cmd", "agent_set_send_prefs"}, {"args", {{"agent_id", sender["agent_id"]}, {"strict", "yes"}}}},
       refusal("protocol", "strict must be a boolean", false, "")},
      {{{"cmd", "agent_set_send_prefs"}, {"args", {{"agent_id", sender["agent_id"]}, {"undo_window_sec", "5"}}}},
       refusal("protocol", "undo_window_sec must be a number", false, "")},
      {{{"cmd", "agent_set_send_prefs"}, {"args", {{"agent_id", sender["agent_id"]}, {"undo_window_sec", 601}}}},
       refusal("protocol", "undo_window_sec out of range (0..600)", false, "")},
      {{{"cmd", "agent_send_approve"}, {"args", {{"send_id", "ags-nope"}}}},
       refusal("local", "agent send not found", false, "")},
      {{{"cmd", "agent_send_approve"}, {"args", {{"send_id", held}}}},
       refusal("local", "send is not awaiting confirmation", false, "")},
      {{{"cmd", "agent_send_reject"}, {"args", {{"send_id", recalled}}}},
       refusal("local", "send is not awaiting confirmation", false, "")},
      {{{"cmd", "agent_send_recall"}, {"args", {{"send_id", recalled}}}},
       refusal("local", "send has already been dispatched and can no longer be recalled", false, "")},
      {{{"cmd", "agent_ask"}, {"args", {{"agent_id", sender["agent_id"]}}}},
       refusal("protocol", "question text is required (max 20000 chars)", false, "")},
      {{{"cmd", "agent_ask"}, {"args", {{"text", std::string(20001, 'q')}}}},
       refusal("protocol", "question text is required (max 20000 chars)", false, "")},
      {{{"cmd", "agent_ask"}, {"args", {{"text", "q"}, {"agent_id", "agt-nope"}}}},
       refusal("local", "agent not found", false, "")},
      {{{"cmd", "agent_ask"}, {"args", {{"text", "q"}}}}, refusal("local", "agent is revoked", false, "")},
      {{{"cmd", "agent_question_delete"}, {"args", {{"question_id", "asq-nope"}}}},
       refusal("local", "question not found", false, "")},
      // The agents' gateway and tools.
      {{{"cmd", "agent_call"}, {"args", {{"tool", "list_tools"}}}}, refusal("auth", "unknown agent token", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(revoked, "list_tools", json::object())}},
       refusal("auth", "agent token has been revoked", false, "")},
      {{{"cmd", "agent_call"},
        {"args", {{"token", sender["token"]}, {"tool", "list_tools"}, {"client", {{"kind", "skill"}, {"version", 3}}}}}},
       refusal("protocol",
               "skill package version is stale (have 3, need 4): reinstall the skill package from "
               "Orvane's AI Agents page",
               false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "empty_trash", json::object())}},
       refusal("local", "delete operations are never permitted for agents", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "create_folder", json::object())}},
       refusal("local", not_available, false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "nothing", json::object())}},
       refusal("protocol", "unknown tool: nothing", false, "")},
      {{{"cmd", "agent_call"}, {"args", {{"token", sender["token"]}}}}, refusal("protocol", "unknown tool: ", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "get_message", {{"message_id", "m-nope"}})}},
       refusal("local", "message not found", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "get_contact", {{"contact_id", "ct-nope"}})}},
       refusal("local", "contact not found", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "list_messages", json::object())}},
       refusal("protocol", "account_id is required for this tool", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "list_messages", {{"account_id", "acc-bare"}})}},
       refusal("local", "agent has no access to this account", false, "acc-bare")},
      {{{"cmd", "agent_call"}, {"args", tool(viewer, "set_flags", {{"message_id", "m-server"}, {"seen", true}})}},
       refusal("local", "tool requires the organize tier on this account: set_flags", false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(capped, "set_flags", {{"message_id", "m-server"}})}},
       refusal("protocol", "set_flags needs seen and/or flagged", false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(capped, "snooze_message", {{"message_id", "m-server"}})}},
       refusal("protocol", "snooze_message needs due_at_ms", false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(capped, "snooze_message", {{"message_id", "m-server"}, {"due_at_ms", "1"}})}},
       refusal("protocol", "snooze_message needs due_at_ms", false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(capped, "move_message", {{"message_id", "m-server"}})}},
       refusal("protocol", "dest_folder is required", false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(capped, "archive_message", {{"message_id", "m-server"}})}},
       refusal("local", "account has no archive folder", false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(capped, "move_message", {{"message_id", "m-server"}, {"dest_folder", "Trash"}})}},
       refusal("local",
               "moving a message into the trash is a delete operation and is never permitted for "
               "agents",
               false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "send_status", {{"send_id", held}})}},
       refusal("local", "send not found", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "list_drafts", json::object())}},
       refusal("protocol", "account_id is required", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "create_draft", json::object())}},
       refusal("protocol", "account_id is required", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "send", {{"to", json::array({"t@example.test"})}})}},
       refusal("protocol", "account_id is required (or pass draft_id)", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "get_draft", {{"draft_id", "dft-nope"}})}},
       refusal("local", "draft not found", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "get_draft", {{"draft_id", other_draft}})}},
       refusal("local", "this draft does not belong to this agent", false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "list_drafts", {{"account_id", "acc-bare"}})}},
       refusal("local", "tool requires the draft/send tier on this account: list_drafts", false, "acc-bare")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "send", {{"account_id", "acc-bare"}})}},
       refusal("local", "tool requires the draft/send tier on this account: send", false, "acc-bare")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "send", {{"draft_id", no_to_draft}})}},
       refusal("protocol", "the draft has no recipients", false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(other, "send", {{"draft_id", over_cap}})}},
       refusal("local", "hourly send cap reached (1/hour); the draft is preserved as " + over_cap, false, acc)},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "answer_question", {{"question_id", answered}})}},
       refusal("protocol", "answer is required (max 20000 chars)", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "answer_question", {{"question_id", "asq-nope"}, {"answer", "a"}})}},
       refusal("local", "question not found", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "answer_question", {{"question_id", to_other}, {"answer", "a"}})}},
       refusal("local", "this question was not addressed to this agent", false, "")},
      {{{"cmd", "agent_call"}, {"args", tool(sender, "answer_question", {{"question_id", answered}, {"answer", "a"}})}},
       refusal("local", "question is not pending", false, "")},
  };
  // One daemon answers the whole table, and the rows rely on the state prepared above. A row that
  // was wrongly accepted could change that state, so the first failure is the one to look at when
  // several appear.
  for (const auto& t : cases) {
    // The table is const, so the id is added to a copy.
    json request = t.request;
    request["id"] = "q";
    // Cut to 300 characters, because some requests carry a thousand entries or twenty thousand
    // letters and would bury the message that matters. For shorter ones substr simply gives the
    // whole text.
    SCOPED_TRACE(request.dump().substr(0, 300));
    EXPECT_EQ(reply_to(c, request), (json{{"id", "q"}, {"ok", false}, {"error", t.error}}));
  }

  // A hello that offers another version.
  IpcClient fresh(e.daemon().socket_path());
  // The session token is the right one, so the version is the only ground for refusal. "1.0.1" is
  // turned away by an engine that speaks "1.0": versions are not matched by their leading part.
  fresh.send_json(json{{"id", "h"}, {"cmd", "hello"}, {"ipc_version", "1.0.1"}, {"session_token", e.daemon().token()}});
  EXPECT_EQ(fresh.read_json(30000)["error"],
            refusal("protocol",
                    "IPC version mismatch: engine speaks 1.0, client offered '1.0.1'; upgrade required",
                    false, ""));

  // A draft-only agent's send names the draft it keeps.
  json zero = c.call("agent_call", tool(capped, "send", {{"account_id", acc}, {"to", json::array({"t@example.test"})}}));
  // The kept draft's id exists only once the send has been refused, so this case cannot stand in
  // the table. The rows above make no draft for this agent, which is why the first in its list
  // must be the one just kept.
  const std::string kept = c.result("agent_call", tool(capped, "list_drafts", {{"account_id", acc}}))["drafts"][0]["draft_id"];
  // Proves that the id in the text is real: it is the one list_drafts returned, so an agent can
  // take it from the refusal and find its draft again.
  EXPECT_EQ(zero["error"], refusal("local",
                                   "this agent's hourly send cap is 0 (draft-only); the draft is "
                                   "preserved as " + kept,
                                   false, acc));
}

}  // namespace
}  // namespace orvane
