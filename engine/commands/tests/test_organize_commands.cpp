// set_flags, move_message and delete_message through the engine's socket
// against Dovecot: the store changes at once, the queue worker carries the
// change to the server, and the server is read back with imaplib. Where a
// test needs the server to fail on cue, the engine reaches Dovecot through
// a relay the test steers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "commands/tests/mail_daemon.h"
#include "peers/imap_relay.h"

namespace orvane {
namespace {

class OrganizeCommands : public MailDaemonTest {
 protected:
  // Waits for the queue worker to finish the item; its last event.
  json settled(const std::string& queue_id) {
    std::optional<json> e = client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == queue_id && d.value("status", "") != "processing";
    });
    EXPECT_TRUE(e) << "queue item " << queue_id << " was not worked";
    return e ? (*e)["data"] : json();
  }
  void expect_done(const std::string& queue_id) {
    EXPECT_EQ(settled(queue_id), (json{{"queue_id", queue_id}, {"status", "done"}}));
  }
  // Waits until the item failed for good and its local change was undone
  // (folder_op_failed follows the item's failure).
  void expect_failed_for_good(const std::string& queue_id) {
    EXPECT_EQ(settled(queue_id).value("status", ""), "failed") << queue_id;
    EXPECT_TRUE(client->wait_event("folder_op_failed", 20000)) << queue_id;
  }
  // Works the item again at once (queue_retry); the status it was left in.
  std::string retry(const std::string& queue_id) { return retry_settled(*client, queue_id).value("status", ""); }

  // A version of a message sent again under one Message-ID (a report and
  // its correction): alike but for its Subject and body.
  static std::string version(const std::string& subject, const std::string& message_id) {
    return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
           "\r\nDate: Wed, 05 Mar 2025 10:00:00 +0000\r\nMessage-ID: " + message_id +
           "\r\n\r\nThis is " + subject + ".\r\n";
  }

  // Moves the message to dest_folder; the id of the queued move.
  std::string move(const std::string& id, const std::string& dest_folder) {
    return client->result("move_message", json{{"message_id", id}, {"dest_folder", dest_folder}})
        .value("queued_op", "");
  }

  // The store id of the message with this subject in folder.
  std::string id_in(const std::string& folder, const std::string& subject) {
    return sql_text("SELECT id FROM messages WHERE folder_path='" + folder + "' AND subject='" +
                    subject + "'");
  }
  // Columns of the message's row, e.g. "folder_path || ' ' || uid".
  std::string row(const std::string& id, const std::string& columns) {
    return sql_text("SELECT " + columns + " FROM messages WHERE id='" + id + "'");
  }
  // Every row as "subject folder uid", in order of subject and folder.
  std::vector<std::string> rows() {
    return sql("SELECT subject || ' ' || folder_path || ' ' || uid FROM messages "
               "ORDER BY subject, folder_path");
  }

  // The UID of the message with this subject in folder on the server.
  std::string server_uid(const std::string& folder, const std::string& subject) {
    return server_python("M.select('\"" + folder + "\"', readonly=True)\n"
                         "typ, d = M.uid('SEARCH', None, 'SUBJECT', '" + subject + "')\n"
                         "print(d[0].decode())");
  }

  // The system flags of the message with this subject in folder on the
  // server, sorted, \Recent left out.
  std::string server_flags(const std::string& folder, const std::string& subject) {
    return server_python("import imaplib\n"
                         "M.select('\"" + folder + "\"', readonly=True)\n"
                         "typ, d = M.uid('SEARCH', None, 'SUBJECT', '" + subject + "')\n"
                         "typ, d = M.uid('FETCH', d[0].decode(), '(FLAGS)')\n"
                         "flags = imaplib.ParseFlags(d[0])\n"
                         "print(' '.join(sorted(f.decode() for f in flags if f != b'\\\\Recent')))");
  }

  void start_relayed() { start(true, relay.port()); }

  // How the relay in front of Dovecot behaves, changed while the engine
  // runs: down ends every connection at its first command (the server out
  // of reach); cut_moves ends one at UID MOVE or UID COPY, cut_appends one
  // at APPEND; no_move answers
  // CAPABILITY without MOVE, no_uidplus without UIDPLUS (and keeps the
  // COPYUID of a move from the engine); cut_removal ends the next
  // connection that marks a message \Deleted, once; lose_move_answers ends
  // the connection when the server answers a move it made, so the engine
  // never hears of it, lose_store_answer once when it answers a UID STORE
  // it made (and, with down_after_lost_store, takes the server out of reach
  // then). hold_moves holds the server's answer to UID MOVE, hold_copies
  // to UID COPY, hold_bodies its answer to a fetch of whole messages (a
  // sync's), until cleared. hold_flag_read holds the answer to the next
  // fetch of flags (a sync's read of a folder), once, setting
  // flag_read_held until the test clears it. before_transfer, when set,
  // runs once as the engine sends a UID MOVE or UID COPY, before the
  // server gets it; before_store so as it sends a UID STORE;
  // after_copy once the server made a UID COPY, before its answer goes on.
  // answer_nothing_moved answers the next UID MOVE or UID COPY OK in the
  // server's place, naming no copy, as Dovecot does where nothing was
  // there to move, once. lose_expunge_answer ends the connection when the
  // server answers an EXPUNGE it made, once.
  struct Steering {
    std::atomic<bool> down{false};
    std::atomic<bool> cut_moves{false};
    std::atomic<bool> cut_appends{false};
    std::atomic<bool> no_move{false};
    std::atomic<bool> no_uidplus{false};
    std::atomic<bool> cut_removal{false};
    std::atomic<bool> lose_move_answers{false};
    std::atomic<bool> hold_moves{false};
    std::atomic<bool> hold_bodies{false};
    std::atomic<bool> hold_copies{false};
    std::atomic<bool> lose_store_answer{false};
    std::atomic<bool> down_after_lost_store{false};
    std::atomic<bool> hold_flag_read{false};
    std::atomic<bool> flag_read_held{false};
    std::atomic<bool> answer_nothing_moved{false};
    std::atomic<bool> lose_expunge_answer{false};
    std::mutex mutex;
    std::function<void()> before_transfer;  // guarded by mutex
    std::function<void()> before_store;     // guarded by mutex
    std::function<void()> after_copy;       // guarded by mutex
  } steer;
  void before_transfer(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(steer.mutex);
    steer.before_transfer = std::move(fn);
  }
  void before_store(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(steer.mutex);
    steer.before_store = std::move(fn);
  }
  void after_copy(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(steer.mutex);
    steer.after_copy = std::move(fn);
  }
  ImapRelay relay{{
      .answer =
          [this](const std::string& line) {
            const bool moving = line.find("UID MOVE") != std::string::npos ||
                                line.find("UID COPY") != std::string::npos;
            if (moving && steer.answer_nothing_moved.exchange(false))
              return line.substr(0, line.find(' ')) + " OK No messages found.\r\n";
            static const auto without_move = ImapRelay::answer_without_move();
            static const auto without_uidplus = ImapRelay::capability_answer(
                "IMAP4rev1 MOVE ENABLE CONDSTORE QRESYNC NAMESPACE SPECIAL-USE");
            return steer.no_move      ? without_move(line)
                   : steer.no_uidplus ? without_uidplus(line)
                                      : std::string();
          },
      .cut =
          [this](const std::string& line) {
            const bool moving = line.find("UID MOVE") != std::string::npos ||
                                line.find("UID COPY") != std::string::npos;
            if (moving) {
              std::function<void()> fn;
              {
                std::lock_guard<std::mutex> lock(steer.mutex);
                fn = std::exchange(steer.before_transfer, nullptr);
              }
              if (fn) fn();
            }
            if (line.find("UID STORE") != std::string::npos) {
              std::function<void()> fn;
              {
                std::lock_guard<std::mutex> lock(steer.mutex);
                fn = std::exchange(steer.before_store, nullptr);
              }
              if (fn) fn();
            }
            return steer.down || (steer.cut_moves && moving) ||
                   (steer.cut_appends && line.find(" APPEND ") != std::string::npos) ||
                   (line.find("\\Deleted") != std::string::npos && steer.cut_removal.exchange(false));
          },
      .drop =
          [this](const std::string& line) {
            return steer.no_uidplus && line.find("[COPYUID ") != std::string::npos;
          },
      .hang_up =
          [this](const std::string& line) {
            if (line.find(" OK Expunge completed") != std::string::npos &&
                steer.lose_expunge_answer.exchange(false))
              return true;
            if (line.find(" OK Store completed") != std::string::npos &&
                steer.lose_store_answer.exchange(false)) {
              if (steer.down_after_lost_store) steer.down = true;
              return true;
            }
            return steer.lose_move_answers && line.find("[COPYUID ") != std::string::npos;
          },
      .before_answer =
          [this](const std::string& command, const std::string&) {
            auto held = [&] {
              return (steer.hold_moves && command.find("UID MOVE") != std::string::npos) ||
                     (steer.hold_copies && command.find("UID COPY") != std::string::npos) ||
                     (steer.hold_bodies && command.find("BODY.PEEK[]") != std::string::npos);
            };
            for (int waited = 0; held() && waited < 30000; waited += 10)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (command.find("UID COPY") != std::string::npos) {
              std::function<void()> fn;
              {
                std::lock_guard<std::mutex> lock(steer.mutex);
                fn = std::exchange(steer.after_copy, nullptr);
              }
              if (fn) fn();
            }
            if (command.find("FETCH") != std::string::npos &&
                command.find("FLAGS") != std::string::npos && steer.hold_flag_read.exchange(false)) {
              steer.flag_read_held = true;
              for (int waited = 0; steer.flag_read_held && waited < 30000; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
          },
  }};
};

TEST_F(OrganizeCommands, FlagsReachTheServerAndUnsetOnesKeepTheirValue) {
  mailbox->append("INBOX", plain_message("flags", "<flags@x>"), /*seen=*/true);
  start();
  sync();
  const std::string id = id_of("flags");
  json r = client->result("set_flags", json{{"message_id", id}, {"flagged", true}});
  EXPECT_EQ(r["message_id"], id);
  EXPECT_EQ(sql_text("SELECT seen || flagged || answered FROM messages WHERE id='" + id + "'"),
            "110");
  expect_done(r["queued_op"]);
  EXPECT_EQ(server_flags("INBOX", "flags"), "\\Flagged \\Seen");

  // By Message-ID: the newest message of the account with it.
  r = client->result("set_flags", json{{"header_message_id", "<flags@x>"},
                                       {"account_id", kAccount},
                                       {"seen", false},
                                       {"flagged", false}});
  EXPECT_EQ(r["message_id"], id);
  expect_done(r["queued_op"]);
  EXPECT_EQ(server_flags("INBOX", "flags"), "");
  EXPECT_EQ(refusal_of("set_flags", json{{"header_message_id", "<flags@x>"}}),
            (json{{"category", "local"}, {"message", "message not found"}, {"retryable", false},
                  {"owner", ""}}));
}

// The user flags a message that has a look-alike in its folder (the same
// Message-ID, Subject, From and Date over another text), then moves it,
// while the server is out of reach. The flag change, tried once the server
// is back, reaches the message it was made on, under the UID it recorded,
// though its row has moved on since: never the look-alike.
TEST_F(OrganizeCommands, AFlagChangeMadeBeforeAMoveReachesItsOwnMessageNotALookAlike) {
  const std::string text = plain_message("twin", "<twin@x>");
  std::string other = text;
  other.replace(other.find("Body of"), 7, "Unalike");
  mailbox->append("INBOX", other);
  const uint32_t chosen = mailbox->append("INBOX", text);
  start_relayed();
  sync();
  const std::string id = sql_text("SELECT id FROM messages WHERE folder_path='INBOX' AND uid=" +
                                  std::to_string(chosen));
  steer.down = true;
  const std::string flag =
      client->result("set_flags", json{{"message_id", id}, {"flagged", true}}).value("queued_op", "");
  EXPECT_EQ(settled(flag).value("status", ""), "pending");
  const std::string moving = move(id, "Archive");
  EXPECT_EQ(settled(moving).value("status", ""), "pending");
  sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE id='" + moving + "'");
  steer.down = false;
  EXPECT_EQ(retry(flag), "done");
  EXPECT_EQ(server_python("M.select('INBOX', readonly=True)\n"
                          "typ, d = M.uid('SEARCH', None, 'FLAGGED')\n"
                          "print(d[0].decode())"),
            std::to_string(chosen));
}

// Another client moves the message away after the engine found it and
// before its STORE reaches the server, which answers OK for a UID it no
// longer holds. The change is not done: it fails, the message no longer
// there, and the moved message keeps the flags it had.
TEST_F(OrganizeCommands, AFlagChangeWhoseMessageLeftBeforeItsStoreIsNeverDone) {
  const uint32_t uid = mailbox->append("INBOX", plain_message("leaves", "<leaves@x>"));
  start_relayed();
  sync();
  before_store([&] {
    server_python("M.select('INBOX')\nM.uid('MOVE', '" + std::to_string(uid) + "', 'Archive')");
  });
  const std::string op =
      client->result("set_flags", json{{"message_id", id_in("INBOX", "leaves")}, {"flagged", true}})
          .value("queued_op", "");
  const json outcome = settled(op);
  EXPECT_EQ(outcome.value("status", ""), "failed") << outcome;
  EXPECT_EQ(server_subjects("INBOX"), "");
  EXPECT_EQ(server_flags("Archive", "leaves"), "");
}

// Another client sets flags after the engine's sync; the user then changes
// another flag here. The change carries the flag the user named alone, and
// the other client's flags stay on the server. A change queued by an
// earlier release, which carries all three flags, still writes all three.
TEST_F(OrganizeCommands, AFlagChangeLeavesTheFlagsAnotherClientSet) {
  const uint32_t read = mailbox->append("INBOX", plain_message("read", "<read@x>"));
  const uint32_t unstar = mailbox->append("INBOX", plain_message("unstar", "<unstar@x>"), true);
  mailbox->add_flag("INBOX", unstar, mailimap_flag_new_flagged());
  mailbox->append("INBOX", plain_message("earlier", "<earlier@x>"));
  start();
  sync();
  mailbox->add_flag("INBOX", read, mailimap_flag_new_flagged());
  mailbox->add_flag("INBOX", unstar, mailimap_flag_new_answered());
  const std::string reading =
      client->result("set_flags", json{{"message_id", id_of("read")}, {"seen", true}})["queued_op"];
  const std::string unstarring =
      client->result("set_flags", json{{"message_id", id_of("unstar")}, {"flagged", false}})["queued_op"];
  expect_done(reading);
  expect_done(unstarring);
  EXPECT_EQ(server_flags("INBOX", "read"), "\\Flagged \\Seen");
  EXPECT_EQ(server_flags("INBOX", "unstar"), "\\Answered \\Seen");

  sql("INSERT INTO op_queue(id,account_id,kind,payload_json,status,attempts,next_retry,created_at) "
      "VALUES('op-earlier','" + std::string(kAccount) + "','set_flags','" +
      json{{"message_id", id_of("earlier")},
           {"header_message_id", "<earlier@x>"},
           {"folder", "INBOX"},
           {"seen", true},
           {"flagged", true},
           {"answered", false}}
          .dump() +
      "','pending',0,0,1)");
  expect_done("op-earlier");
  EXPECT_EQ(server_flags("INBOX", "earlier"), "\\Flagged \\Seen");
}

// Two flag changes of one message: the first fails and waits 30 s for its
// retry, the second is due at once. Both name the same flag, so the second
// waits for the first, and the server ends with the user's last change, as
// the store shows it.
TEST_F(OrganizeCommands, FlagChangesOfAMessageReachTheServerInTheOrderMade) {
  mailbox->append("INBOX", plain_message("order", "<order@x>"));
  start_relayed();
  sync();
  const std::string id = id_of("order");
  steer.down = true;
  const std::string first =
      client->result("set_flags", json{{"message_id", id}, {"flagged", true}})["queued_op"];
  EXPECT_EQ(settled(first), (json{{"attempts", 1}, {"queue_id", first}, {"status", "pending"}}));
  steer.down = false;
  const std::string second =
      client->result("set_flags", json{{"message_id", id}, {"flagged", false}})["queued_op"];
  EXPECT_EQ(retry(second), "pending");
  EXPECT_EQ(server_flags("INBOX", "order"), "");

  sql("UPDATE op_queue SET next_retry=0 WHERE id='" + first + "'");
  expect_done(first);
  expect_done(second);
  EXPECT_EQ(server_flags("INBOX", "order"), "");
  EXPECT_EQ(row(id, "flagged"), "0");
}

// A message moved into Archive while a sync of Archive reads it. The
// server has moved it, but the move's answer waits; the sync, which read
// the moved row among Archive's, meanwhile fetches the message under its
// new UID, and its answer waits too. Then the move's answer gives the moved
// row that UID, and the sync's stores the message over it. The message
// stays in Archive, once, and the next syncs keep it so.
TEST_F(OrganizeCommands, AMessageMovedIntoAFolderWhileASyncReadsItStays) {
  mailbox->append("INBOX", plain_message("racing", "<racing@x>"));
  mailbox->create("Archive");
  mailbox->append("Archive", plain_message("resident", "<resident@x>"));
  start_relayed();
  sync();
  // Started anew, the engine has no operation whose end a new sync waits
  // for: the queue pass at the end of the one just done would otherwise
  // make the move, and the sync would start only after it.
  kill_engine();
  launch_engine();
  // Whether the engine sends text once more than it had so far.
  auto sent_again = [&](const std::string& text) {
    const int before = relay.count_client_lines(text);
    return [&, text, before] {
      for (int waited = 0; relay.count_client_lines(text) == before && waited < 20000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return relay.count_client_lines(text) > before;
    };
  };
  const std::string id = id_of("racing");
  steer.hold_moves = true;
  steer.hold_bodies = true;
  auto moved = sent_again("UID MOVE");
  const std::string op = move(id, "Archive");
  ASSERT_TRUE(moved());
  auto fetched = sent_again("BODY.PEEK[]");
  const std::string sync_op =
      client->result("start_sync", args({{"folder", "Archive"}, {"background", false}}))["op_id"];
  ASSERT_TRUE(fetched());
  steer.hold_moves = false;
  expect_done(op);
  steer.hold_bodies = false;
  std::optional<json> done = client->wait_event(
      "sync_finished", 60000, [&](const json& d) { return d.value("op_id", "") == sync_op; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["data"]["result"], "succeeded") << *done;

  const std::vector<std::string> want{"racing Archive " + server_uid("Archive", "racing"),
                                      "resident Archive 1"};
  EXPECT_EQ(rows(), want);
  sync();
  sync();
  EXPECT_EQ(rows(), want);
}

// A user folder that is merely called "All Mail" is an ordinary folder:
// the message is copied there, not only taken out of the Inbox. Another
// session's message marked \Deleted stays. The moved row takes the UID it
// has there, so the next sync lists it once.
TEST_F(OrganizeCommands, MoveIntoAUserFolderNamedAllMailKeepsTheMessage) {
  mailbox->create("All Mail");
  mailbox->append("INBOX", plain_message("moved", "<moved@x>"));
  uint32_t marked = mailbox->append("INBOX", plain_message("marked", "<marked@x>"));
  mailbox->append("All Mail", plain_message("resident", "<resident@x>"));
  start();
  sync();
  mailbox->add_flag("INBOX", marked, mailimap_flag_new_deleted());
  const std::string id = id_of("moved");
  json r = client->result("move_message", json{{"message_id", id}, {"dest_folder", "All Mail"}});
  EXPECT_EQ(sql_text("SELECT folder_path FROM messages WHERE id='" + id + "'"), "All Mail");
  expect_done(r["queued_op"]);
  EXPECT_EQ(server_subjects("All Mail"), "moved\nresident");
  EXPECT_EQ(server_subjects("INBOX"), "marked");
  EXPECT_EQ(sql_text("SELECT uid FROM messages WHERE id='" + id + "'"),
            server_python("M.select('\"All Mail\"', readonly=True)\n"
                          "typ, d = M.uid('SEARCH', None, 'SUBJECT', 'moved')\n"
                          "print(d[0].decode())"));
  sync();
  EXPECT_EQ(sql("SELECT id FROM messages WHERE subject='moved'"), std::vector<std::string>{id});
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages WHERE folder_path='All Mail'"), "2");
}

TEST_F(OrganizeCommands, DeleteGoesToTrashThenForGoodOnceHoweverOftenAsked) {
  mailbox->append("INBOX", plain_message("doomed", "<doomed@x>"));
  start();
  sync();
  const std::string id = id_of("doomed");
  json r = client->result("delete_message", json{{"message_id", id}});
  EXPECT_EQ(r["moved_to"], "Trash");
  expect_done(r["queued_op"]);
  EXPECT_EQ(server_subjects("Trash"), "doomed");
  EXPECT_EQ(server_subjects("INBOX"), "");

  // Already in the Trash: deleted for good even without "permanent".
  json first = client->result("delete_message", json{{"message_id", id}});
  json again = client->result("delete_message", json{{"message_id", id}, {"permanent", true}});
  EXPECT_FALSE(first.contains("moved_to"));
  EXPECT_EQ(again, (json{{"deduped", true}, {"message_id", id}, {"queued_op", first["queued_op"]}}));
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue WHERE kind='delete'"), "1");
  expect_done(first["queued_op"]);
  EXPECT_EQ(server_subjects("Trash"), "");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages WHERE id='" + id + "'"), "0");
}

TEST_F(OrganizeCommands, RefusalsChangeNothing) {
  mailbox->append("INBOX", plain_message("stays", "<stays@x>"));
  start();
  sync();
  const std::string id = id_of("stays");
  auto refused = [](const std::string& category, const std::string& message) {
    return json{{"category", category}, {"message", message}, {"retryable", false}, {"owner", ""}};
  };
  EXPECT_EQ(refusal_of("move_message", json{{"message_id", id}, {"dest_folder", ""}}),
            refused("protocol", "dest_folder required"));
  for (const char* dest : {"Arch\nive", "Arch\tive", "Arch\x7five"}) {
    EXPECT_EQ(refusal_of("move_message", json{{"message_id", id}, {"dest_folder", dest}}),
              refused("protocol", "dest_folder must not contain a control character"))
        << dest;
  }
  EXPECT_EQ(refusal_of("move_message", json{{"message_id", "msg-none"}, {"dest_folder", "X"}}),
            refused("local", "message not found"));

  // A sent copy the server does not have yet cannot be moved there.
  sql("INSERT INTO messages(id,account_id,folder_path,uid,origin) VALUES('msg-local','" +
      std::string(kAccount) + "','INBOX',-3,'sent')");
  EXPECT_EQ(refusal_of("move_message", json{{"message_id", "msg-local"}, {"dest_folder", "Archive"}}),
            refused("local", "local placeholder has no server copy; move not queued"));
  EXPECT_EQ(refusal_of("delete_message", json{{"message_id", "msg-local"}}),
            refused("local", "local placeholder has no server copy; move to trash not queued"));

  // A queue item that cannot be stored is reported, and the local change
  // is taken back.
  sql("CREATE TRIGGER no_queue BEFORE INSERT ON op_queue BEGIN SELECT RAISE(FAIL, 'full'); END");
  const json cannot{{"category", "local"}, {"message", "cannot queue operation"},
                    {"retryable", true}, {"owner", ""}};
  EXPECT_EQ(refusal_of("set_flags", json{{"message_id", id}, {"flagged", true}}), cannot);
  EXPECT_EQ(refusal_of("move_message", json{{"message_id", id}, {"dest_folder", "Archive"}}), cannot);
  EXPECT_EQ(refusal_of("delete_message", json{{"message_id", id}, {"permanent", true}}), cannot);
  EXPECT_EQ(sql_text("SELECT folder_path || flagged || deleted FROM messages WHERE id='" + id + "'"),
            "INBOX00");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");
}

// A folder the server lists \All is not taken to hold every message:
// Everything is an ordinary folder the server merely lists \All, and
// Virtual/All shows the other folders' messages but refuses to store one.
// The move copies into the first and fails on the second, where nothing
// leaves the Inbox.
TEST_F(OrganizeCommands, MoveIntoAFolderListedAllNeverLeavesTheSourceWithoutACopy) {
  user = unique_test_user(peers::value("IMAP_VIRTUAL_USER_PREFIX") + "mail-");
  mailbox = std::make_unique<Mailbox>(user);
  mailbox->create("Everything");
  mailbox->append("INBOX", plain_message("archived", "<archived@x>"));
  mailbox->append("INBOX", plain_message("refused", "<refused@x>"));
  start();
  sync();
  expect_done(move(id_in("INBOX", "archived"), "Everything"));
  EXPECT_EQ(server_subjects("Everything"), "archived");
  EXPECT_EQ(server_subjects("INBOX"), "refused");

  const std::string op = move(id_in("INBOX", "refused"), "Virtual/All");
  EXPECT_EQ(settled(op), (json{{"attempts", 1}, {"queue_id", op}, {"status", "pending"}}));
  const std::string refused = sql_text("SELECT last_error FROM op_queue WHERE id='" + op + "'");
  EXPECT_TRUE(refused.starts_with(
      "UID MOVE failed (127.0.0.1 answered: Can't save messages to this virtual mailbox"))
      << refused;
  EXPECT_EQ(server_subjects("INBOX"), "refused");
  EXPECT_EQ(server_subjects("Virtual/All"), "archived\nrefused");
}

// A permanent delete is never dropped. A row an older version moved kept
// its source UID, which the server then gives another moved message: that
// row steps aside instead of going, and its delete reaches the server. A
// delete whose row is gone is done only once the server's copy is gone.
TEST_F(OrganizeCommands, PermanentDeleteReachesTheServerWhateverBecameOfItsRow) {
  mailbox->append("INBOX", plain_message("first", "<first@x>"));
  mailbox->append("INBOX", plain_message("second", "<second@x>"));
  mailbox->append("INBOX", plain_message("rowless", "<rowless@x>"));
  start_relayed();
  sync();
  const std::string first = id_in("INBOX", "first");
  const std::string rowless = id_in("INBOX", "rowless");
  // The test changes the store only while the queue worker is idle: the
  // engine's own write of an item's outcome fails, leaving the item
  // claimed, when it meets the test's write.
  auto tried = [&](const std::string& op) {
    EXPECT_EQ(settled(op).value("status", ""), "pending") << op;
  };
  steer.down = true;
  const std::string move_first = move(first, "Archive");
  const std::string move_second = move(id_in("INBOX", "second"), "Archive");
  tried(move_first);
  tried(move_second);
  sql("UPDATE messages SET uid=1 WHERE id='" + first + "'");  // the UID Archive gives next
  auto delete_for_good = [&](const std::string& id) {
    return client->result("delete_message", json{{"message_id", id}, {"permanent", true}})
        .value("queued_op", "");
  };
  const std::string delete_first = delete_for_good(first);
  const std::string delete_rowless = delete_for_good(rowless);
  tried(delete_first);
  tried(delete_rowless);
  sql("DELETE FROM messages WHERE id='" + rowless + "'");
  steer.down = false;

  EXPECT_EQ(retry(move_second), "done");
  EXPECT_EQ(row(first, "folder_path || ' ' || (uid < 0)"), "Archive 1");
  EXPECT_EQ(retry(move_first), "done");
  EXPECT_EQ(retry(delete_first), "done");
  EXPECT_EQ(retry(delete_rowless), "done");
  EXPECT_EQ(server_subjects("Archive"), "second");
  EXPECT_EQ(server_subjects("INBOX"), "");
  EXPECT_EQ(rows(), std::vector<std::string>{"second Archive " + server_uid("Archive", "second")});
}

// The user deletes one message for good and flags another while the server
// is out of reach; copies of both lie in Archive and Sent. Another client
// expunges both from the Inbox, and the sync drops their rows before the
// retries run, as the engine's own order has it. The changes were made in
// the Inbox, where nothing is left of them: the delete has nothing left to
// do, the flag change fails at once, and no copy elsewhere is touched.
TEST_F(OrganizeCommands, AQueuedDeleteOrFlagChangeNeverLandsOnACopyInAnotherFolder) {
  std::map<std::string, uint32_t> in_inbox;
  for (const char* subject : {"doomed", "starred"}) {
    const std::string text = plain_message(subject, std::string("<") + subject + "@x>");
    in_inbox[subject] = mailbox->append("INBOX", text);
    mailbox->append("Archive", text);
    mailbox->append("Sent", text, /*seen=*/true);
  }
  start_relayed();
  sync();
  steer.down = true;
  const std::string deletion =
      client->result("delete_message", {{"message_id", id_in("INBOX", "doomed")}, {"permanent", true}})
          .value("queued_op", "");
  const std::string flagging =
      client->result("set_flags", {{"message_id", id_in("INBOX", "starred")}, {"flagged", true}})
          .value("queued_op", "");
  for (const std::string& op : {deletion, flagging})
    EXPECT_EQ(settled(op).value("status", ""), "pending") << op;
  sql("UPDATE op_queue SET next_retry=next_retry+3600");  // only retry() works them
  steer.down = false;
  for (const auto& [subject, uid] : in_inbox) mailbox->expunge("INBOX", uid);
  sync();

  EXPECT_EQ(retry(deletion), "done");
  EXPECT_EQ(retry(flagging), "failed");
  EXPECT_EQ(sql_text("SELECT last_error FROM op_queue WHERE id='" + flagging + "'"),
            "message no longer on the server");
  for (const char* folder : {"Archive", "Sent"}) {
    EXPECT_EQ(server_subjects(folder), "doomed\nstarred") << folder;
    EXPECT_EQ(server_python("M.select('" + std::string(folder) + "', readonly=True)\n"
                            "typ, d = M.uid('SEARCH', None, 'FLAGGED')\n"
                            "print(len(d[0].split()))"),
              "0")
        << folder;
  }
  EXPECT_EQ(sql("SELECT subject || ' ' || folder_path || ' ' || flagged FROM messages "
                "ORDER BY folder_path, subject"),
            (std::vector<std::string>{"doomed Archive 0", "starred Archive 0", "doomed Sent 0",
                                      "starred Sent 0"}));
}

// Two messages share one Message-ID: a report and its correction, sent
// again under it. A permanent delete takes the one the user chose and no
// other, also once its row is gone: the row the sync keeps of the other is
// not taken for it, nor is the other found on the server by the
// Message-ID alone.
TEST_F(OrganizeCommands, APermanentDeleteTakesOnlyTheMessageChosenAmongThoseSharingItsMessageId) {
  mailbox->append("INBOX", version("Report v1", "<report@x>"));
  mailbox->append("INBOX", version("Report v2 (corrected)", "<report@x>"));
  const uint32_t notes = mailbox->append("INBOX", version("Notes v1", "<notes@x>"));
  mailbox->append("INBOX", version("Notes v2 (corrected)", "<notes@x>"));
  start_relayed();
  sync();

  const std::string report = id_in("INBOX", "Report v1");
  expect_done(client->result("delete_message", {{"message_id", report}, {"permanent", true}})
                  .value("queued_op", ""));
  EXPECT_EQ(server_subjects("INBOX"), "Notes v1\nNotes v2 (corrected)\nReport v2 (corrected)");
  EXPECT_EQ(row(report, "COUNT(*)"), "0");

  // Deleted while the server is out of reach; another client expunges it
  // meanwhile, and the sync drops its row.
  steer.down = true;
  const std::string deletion =
      client->result("delete_message", {{"message_id", id_in("INBOX", "Notes v1")}, {"permanent", true}})
          .value("queued_op", "");
  EXPECT_EQ(settled(deletion).value("status", ""), "pending");
  sql("UPDATE op_queue SET next_retry=next_retry+3600");  // only retry() works it
  steer.down = false;
  mailbox->expunge("INBOX", notes);
  sync();
  EXPECT_EQ(retry(deletion), "done");
  EXPECT_EQ(server_subjects("INBOX"), "Notes v2 (corrected)\nReport v2 (corrected)");
  EXPECT_EQ(sql("SELECT subject FROM messages ORDER BY subject"),
            (std::vector<std::string>{"Notes v2 (corrected)", "Report v2 (corrected)"}));
}

// A permanent delete and a flag change queued by an earlier release, which
// recorded neither the UID nor the look of their messages, wait for their
// retry when the engine starts. Another client expunges both messages, and
// the sync drops their rows; in their folder lie the corrected versions
// sent again under their Message-IDs. The changes still act on the messages
// they were made on alone: the delete has nothing left to do, the flag
// change fails at once, and neither correction is touched.
TEST_F(OrganizeCommands, AChangeQueuedByAnEarlierReleaseActsOnlyOnTheMessageItWasMadeOn) {
  const uint32_t report = mailbox->append("INBOX", version("Report v1", "<report@x>"));
  mailbox->append("INBOX", version("Report v2 (corrected)", "<report@x>"));
  const uint32_t notes = mailbox->append("INBOX", version("Notes v1", "<notes@x>"));
  mailbox->append("INBOX", version("Notes v2 (corrected)", "<notes@x>"));
  start();
  sync();
  kill_engine();
  const json inbox{{"folder", "INBOX"},
                   {"uidvalidity", std::stoll(sql_text("SELECT uidvalidity FROM folders WHERE path='INBOX'"))}};
  auto queue_as_before = [&](const std::string& op, const std::string& kind, json payload) {
    payload.update(inbox);
    sql("INSERT INTO op_queue(id,account_id,kind,payload_json,status,attempts,next_retry,created_at) "
        "VALUES('" + op + "','" + std::string(kAccount) + "','" + kind + "','" + payload.dump() +
        "','pending',1,strftime('%s','now')+3600,1)");
  };
  queue_as_before("op-delete", "delete",
                  {{"header_message_id", "<report@x>"}, {"message_id", id_in("INBOX", "Report v1")}});
  queue_as_before("op-flags", "set_flags",
                  {{"header_message_id", "<notes@x>"},
                   {"message_id", id_in("INBOX", "Notes v1")},
                   {"answered", false},
                   {"flagged", true},
                   {"seen", false}});
  launch_engine();
  mailbox->expunge("INBOX", report);
  mailbox->expunge("INBOX", notes);
  sync();
  EXPECT_EQ(sql("SELECT subject FROM messages ORDER BY subject"),
            (std::vector<std::string>{"Notes v2 (corrected)", "Report v2 (corrected)"}));

  EXPECT_EQ(retry("op-delete"), "done");
  EXPECT_EQ(retry("op-flags"), "failed");
  EXPECT_EQ(sql_text("SELECT last_error FROM op_queue WHERE id='op-flags'"),
            "message no longer on the server");
  EXPECT_EQ(server_subjects("INBOX"), "Notes v2 (corrected)\nReport v2 (corrected)");
  EXPECT_EQ(server_python("M.select('INBOX', readonly=True)\n"
                          "typ, d = M.uid('SEARCH', None, 'FLAGGED')\n"
                          "print(len(d[0].split()))"),
            "0");
}

// Another client deletes a folder and makes it anew while a permanent
// delete, flag changes and a move wait in the queue: the new folder gives
// the old UIDs to other messages, and holds two of the old messages again.
// A queued change finds its message there by Message-ID and look, or,
// without one, ends failed; none touches a message the user never named. The move waits until a sync has stored the new
// folder's messages, so only what the move itself recorded tells its UID
// is of the old folder.
TEST_F(OrganizeCommands, QueuedChangesNeverActOnAUidOfAFolderMadeAnew) {
  mailbox->create("Projects");
  for (const char* subject : {"doomed", "starred", "travel"})
    mailbox->append("Projects", plain_message(subject));
  mailbox->append("Projects", plain_message("kept", "<kept@x>"));
  mailbox->append("Projects", plain_message("tossed", "<tossed@x>"));
  start_relayed();
  sync();
  steer.down = true;
  auto flag = [&](const std::string& subject) {
    return client->result("set_flags", json{{"message_id", id_in("Projects", subject)}, {"flagged", true}})
        .value("queued_op", "");
  };
  auto delete_for_good = [&](const std::string& subject) {
    return client
        ->result("delete_message", json{{"message_id", id_in("Projects", subject)}, {"permanent", true}})
        .value("queued_op", "");
  };
  const std::string doomed = delete_for_good("doomed"), starred = flag("starred"),
                    kept = flag("kept"), tossed = delete_for_good("tossed");
  // Only retry() works an item once it failed.
  auto hold_failed = [&] { sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE attempts>0"); };
  for (const std::string& op : {doomed, starred, kept, tossed})
    EXPECT_EQ(settled(op).value("status", ""), "pending") << op;
  hold_failed();
  steer.down = false;
  steer.cut_moves = true;
  const std::string travel = move(id_in("Projects", "travel"), "Archive");
  EXPECT_EQ(settled(travel).value("status", ""), "pending");
  hold_failed();

  // The old UIDs 1 to 5 now name kept, three strangers and tossed.
  server_python("M.delete('Projects')\n"
                "M.create('Projects')\n"
                "def put(subject):\n"
                "    head = 'From: Ann <ann@example.org>\\r\\nSubject: ' + subject + '\\r\\n'\n"
                "    M.append('Projects', None, None, (head + '\\r\\nNew.\\r\\n').encode())\n"
                "M.append('Projects', None, None, " + json(plain_message("kept", "<kept@x>")).dump() +
                ".encode())\n"
                "for s in ('stranger-a', 'stranger-b', 'stranger-c'): put(s)\n"
                "M.append('Projects', None, None, " + json(plain_message("tossed", "<tossed@x>")).dump() +
                ".encode())");
  EXPECT_EQ(retry(doomed), "failed");
  EXPECT_EQ(retry(starred), "failed");
  EXPECT_EQ(retry(kept), "done");
  EXPECT_EQ(retry(tossed), "done");
  sync();
  steer.cut_moves = false;
  EXPECT_EQ(retry(travel), "failed");
  for (const std::string& op : {doomed, starred, travel})
    EXPECT_EQ(sql_text("SELECT last_error FROM op_queue WHERE id='" + op + "'"),
              "message no longer on the server");

  EXPECT_EQ(server_python("M.select('Projects', readonly=True)\n"
                          "typ, d = M.fetch('1:*', '(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])')\n"
                          "for i in range(0, len(d), 2):\n"
                          "    flagged = '\\\\Flagged' in d[i][0].decode()\n"
                          "    print(d[i][1].decode().strip()[9:], 'flagged' if flagged else '-')"),
            "kept flagged\nstranger-a -\nstranger-b -\nstranger-c -");
  EXPECT_EQ(server_subjects("Archive"), "");
  sync();
  EXPECT_EQ(rows(), (std::vector<std::string>{"kept Projects 1", "stranger-a Projects 2",
                                              "stranger-b Projects 3", "stranger-c Projects 4"}));
}

// Another client deletes and makes anew the folders that hold what only
// the engine has: Archive a moved message waiting for its server move,
// Sent the copy of a send whose APPEND was cut. The sync drops the rows of
// the old folders' messages but keeps those two, with their tags; then the
// move and the filing land, each once.
TEST_F(OrganizeCommands, AFolderMadeAnewKeepsTheRowsOnlyTheEngineHolds) {
  mailbox->append("INBOX", plain_message("travel", "<travel@x>"));
  mailbox->append("Archive", plain_message("old", "<old@x>"));
  start_relayed();
  sql("UPDATE accounts SET smtp_host='127.0.0.1', smtp_tls=0, smtp_port=" +
      std::to_string(peers::port("SMTP_PORT_PLAIN")) + " WHERE id='" + kAccount + "'");
  sync();
  const std::string travel = id_in("INBOX", "travel");
  steer.cut_moves = true;
  const std::string moving = move(travel, "Archive");
  EXPECT_EQ(settled(moving).value("status", ""), "pending");
  steer.cut_appends = true;
  EXPECT_EQ(client->result("send", args({{"to", "ann@example.org"}, {"subject", "minutes"},
                                         {"message_id", "minutes@example.test"}}))["status"],
            "done");
  const std::string filing = sql_text("SELECT id FROM op_queue WHERE kind='file_sent_copy'");
  const std::string minutes = id_of("minutes");
  for (const std::string& id : {travel, minutes})
    client->result("set_message_tags", json{{"message_id", id}, {"add", {"keep"}}});
  sql("UPDATE op_queue SET next_retry=next_retry+3600");  // only retry() works them

  server_python("for folder in ('Archive', 'Sent'):\n"
                "    M.delete(folder)\n"
                "    M.create(folder)\n"
                "M.append('Archive', None, None, b'From: Ann <ann@example.org>\\r\\nSubject: fresh"
                "\\r\\n\\r\\nNew.\\r\\n')");
  sync();
  const std::string stored =
      "SELECT subject || ' ' || folder_path || ' ' || (uid > 0) FROM messages ORDER BY subject";
  EXPECT_EQ(sql(stored), (std::vector<std::string>{"fresh Archive 1", "minutes Sent 0",
                                                   "travel Archive 0"}));

  steer.cut_moves = steer.cut_appends = false;
  EXPECT_EQ(retry(moving), "done");
  EXPECT_EQ(retry(filing), "done");
  sync();
  EXPECT_EQ(sql(stored), (std::vector<std::string>{"fresh Archive 1", "minutes Sent 1",
                                                   "travel Archive 1"}));
  EXPECT_EQ(sql("SELECT m.subject || ' ' || t.tag FROM messages m JOIN message_tags t "
                "ON t.message_id=m.id ORDER BY m.subject"),
            (std::vector<std::string>{"minutes keep", "travel keep"}));
  EXPECT_EQ(server_subjects("Archive"), "fresh\ntravel");
  EXPECT_EQ(server_subjects("Sent"), "minutes");
  EXPECT_EQ(server_subjects("INBOX"), "");
}

// A move whose row is gone, the folder it was moved to deleted by the
// user before the server move, while another client made its source
// folder anew: the UID the move recorded names another message there now,
// which the move never takes.
TEST_F(OrganizeCommands, AMoveWhoseRowIsGoneNeverTakesTheMessageNowAtItsOldUid) {
  mailbox->create("Projects");
  mailbox->create("Old");
  mailbox->append("Projects", plain_message("parcel"));
  start_relayed();
  sync();
  steer.cut_moves = true;
  const std::string moving = move(id_in("Projects", "parcel"), "Old");
  EXPECT_EQ(settled(moving).value("status", ""), "pending");
  steer.down = true;
  const std::string dropping =
      client->result("delete_folder", args({{"folder", "Old"}})).value("queued_op", "");
  // It waits for the move into its folder, made before it.
  EXPECT_EQ(sql_text("SELECT status FROM op_queue WHERE id='" + dropping + "'"), "pending");
  sql("UPDATE op_queue SET next_retry=next_retry+3600");  // only retry() works them
  steer.down = steer.cut_moves = false;

  server_python("M.delete('Projects')\n"
                "M.create('Projects')\n"
                "M.append('Projects', None, None, b'From: Ann <ann@example.org>\\r\\nSubject: stranger"
                "\\r\\n\\r\\nNew.\\r\\n')");
  sync();
  EXPECT_EQ(retry(moving), "pending");
  EXPECT_EQ(sql_text("SELECT last_error FROM op_queue WHERE id='" + moving + "'"),
            "message not found locally");
  EXPECT_EQ(server_subjects("Projects"), "stranger");
  EXPECT_EQ(server_subjects("Old"), "");
  EXPECT_EQ(rows(), std::vector<std::string>{"stranger Projects 1"});
}

// While its server move has not happened, a moved row waits under a local
// UID: the destination's sync neither pairs it with the server's message
// of its old UID (taking that one's flags) nor leaves that message
// unfetched. Once the server has moved it, the row takes its UID there.
TEST_F(OrganizeCommands, MovedRowIsNeverTakenForTheDestinationsMessageOfItsOldUid) {
  mailbox->append("INBOX", plain_message("other", "<other@x>"));
  mailbox->append("INBOX", plain_message("moved", "<moved@x>"));  // UID 2
  mailbox->append("Archive", plain_message("resident", "<resident@x>"));
  start_relayed();
  sync();
  const std::string moved = id_in("INBOX", "moved");
  const uint32_t newcomer = mailbox->append("Archive", plain_message("newcomer", "<new@x>"));
  ASSERT_EQ(newcomer, 2u);
  mailbox->add_flag("Archive", newcomer, mailimap_flag_new_flagged());
  steer.cut_moves = true;
  const std::string op = move(moved, "Archive");
  EXPECT_EQ(settled(op).value("status", ""), "pending");
  sync();
  const std::string archive =
      "SELECT subject || ' ' || uid || ' ' || flagged FROM messages WHERE folder_path='Archive' "
      "ORDER BY subject";
  EXPECT_EQ(sql(archive), (std::vector<std::string>{"moved -1 0", "newcomer 2 1", "resident 1 0"}));

  steer.cut_moves = false;
  EXPECT_EQ(retry(op), "done");
  EXPECT_EQ(row(moved, "uid"), "3");
  EXPECT_EQ(server_uid("Archive", "moved"), "3");
  sync();
  EXPECT_EQ(sql(archive), (std::vector<std::string>{"moved 3 0", "newcomer 2 1", "resident 1 0"}));
  EXPECT_EQ(sql("SELECT subject FROM messages WHERE folder_path='INBOX'"),
            std::vector<std::string>{"other"});
}

// A moved message waits for its server move beside messages of the same
// subject and sender, one stored already and one the sync fetches: the
// sync takes neither for its copy. Once moved, the row takes its own UID
// there and keeps its tag.
TEST_F(OrganizeCommands, AMovedRowWaitingForItsServerMoveIsNeverTakenForAnother) {
  mailbox->append("INBOX", plain_message("Weekly", "<w1@x>"));
  mailbox->append("Archive", plain_message("Weekly", "<w0@x>"));
  start_relayed();
  sync();
  const std::string id = id_in("INBOX", "Weekly");
  client->result("set_message_tags", json{{"message_id", id}, {"add", {"keep"}}});
  steer.cut_moves = true;
  const std::string op = move(id, "Archive");
  EXPECT_EQ(settled(op).value("status", ""), "pending");
  mailbox->append("Archive", plain_message("Weekly", "<w2@x>"));
  sync();
  EXPECT_EQ(row(id, "folder_path || ' ' || (uid < 0)"), "Archive 1");
  EXPECT_EQ(sql("SELECT uid FROM messages WHERE folder_path='Archive' AND uid > 0 ORDER BY uid"),
            (std::vector<std::string>{"1", "2"}));

  steer.cut_moves = false;
  EXPECT_EQ(retry(op), "done");
  sync();
  EXPECT_EQ(row(id, "folder_path || ' ' || uid"), "Archive 3");
  EXPECT_EQ(sql("SELECT uid FROM messages WHERE folder_path='Archive' ORDER BY uid"),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(sql("SELECT message_id || ' ' || tag FROM message_tags"),
            std::vector<std::string>{id + " keep"});
}

// After a move fails for good its row goes where the server holds the
// message. Another client moved one message away and expunged another, and
// a sync saw it before the moves failed: their rows go (the moved one is in
// Junk's rows already). One the server still holds goes back under its UID.
// Where the move could not tell, the row goes back and the next sync
// compares the folder in full, which removes it.
TEST_F(OrganizeCommands, FailedMoveLeavesNoGhostRows) {
  for (const char* subject : {"elsewhere", "expunged", "held", "unknown"})
    mailbox->append("INBOX", plain_message(subject, std::string("<") + subject + "@x>"));
  start_relayed();
  sync();
  steer.cut_moves = true;
  std::vector<std::string> ops;
  for (const char* subject : {"elsewhere", "expunged", "held", "unknown"})
    ops.push_back(move(id_in("INBOX", subject), "Archive"));
  for (const std::string& op : ops) EXPECT_EQ(settled(op).value("status", ""), "pending") << op;
  server_python("M.select('INBOX')\n"
                "typ, d = M.uid('SEARCH', None, 'SUBJECT', 'elsewhere')\n"
                "M.uid('MOVE', d[0], 'Junk')\n"
                "for subject in ('expunged', 'unknown'):\n"
                "    typ, d = M.uid('SEARCH', None, 'SUBJECT', subject)\n"
                "    M.uid('STORE', d[0], '+FLAGS', '(\\\\Deleted)')\n"
                "M.expunge()");
  sync();

  const std::string unknown = ops.back();
  ops.pop_back();
  std::string last_tries;
  for (const std::string& op : ops) last_tries += (last_tries.empty() ? "'" : ",'") + op + "'";
  sql("UPDATE op_queue SET attempts=4, next_retry=0 WHERE id IN (" + last_tries + ")");
  sync();  // a finished sync ends with a queue pass
  for (const std::string& op : ops) expect_failed_for_good(op);
  const std::string junk_uid = server_uid("Junk", "elsewhere");
  EXPECT_EQ(rows(), (std::vector<std::string>{"elsewhere Junk " + junk_uid, "held INBOX 3",
                                              "unknown Archive -4"}));

  steer.down = true;
  sql("UPDATE op_queue SET attempts=4, next_retry=0 WHERE id='" + unknown + "'");
  expect_failed_for_good(unknown);
  EXPECT_EQ(rows(), (std::vector<std::string>{"elsewhere Junk " + junk_uid, "held INBOX 3",
                                              "unknown INBOX 4"}));
  steer.down = false;
  sync();
  EXPECT_EQ(rows(), (std::vector<std::string>{"elsewhere Junk " + junk_uid, "held INBOX 3"}));
}

// Without MOVE a move is a copy and then a removal. A connection lost
// between the two leaves the copy, and the retry makes no second one: a
// message with a Message-ID is found by it, one without by its size, date
// and Subject, looked for because the first try recorded its COPY.
TEST_F(OrganizeCommands, MoveRetriedAfterACutBetweenCopyAndRemovalCopiesOnce) {
  mailbox->append("INBOX", plain_message("once", "<once@x>"));
  mailbox->append("INBOX", plain_message("bare"));
  steer.no_move = true;
  start_relayed();
  sync();
  for (const char* subject : {"once", "bare"}) {
    SCOPED_TRACE(subject);
    const std::string id = id_in("INBOX", subject);
    const int copies = relay.count_client_lines("UID COPY");
    steer.cut_removal = true;
    const std::string op = move(id, "Archive");
    EXPECT_EQ(settled(op).value("status", ""), "pending");
    const std::string copy = server_uid("Archive", subject);
    EXPECT_EQ(copy.find(' '), std::string::npos) << copy;
    EXPECT_NE(server_uid("INBOX", subject), "");

    EXPECT_EQ(retry(op), "done");
    EXPECT_EQ(server_uid("Archive", subject), copy);
    EXPECT_EQ(server_uid("INBOX", subject), "");
    EXPECT_EQ(relay.count_client_lines("UID COPY"), copies + 1);
    EXPECT_EQ(row(id, "folder_path || ' ' || uid"), "Archive " + copy);
  }
}

// Without MOVE, the first try of a move sends its COPY, which never reaches
// the server or whose answer is lost. Before the retry another client files
// a message of the same size, date, Subject and Message-ID but another text
// in the destination, or another device moves or copies there an identical
// twin of the message from the Inbox. The retry expunges the source only
// where a copy is known to be the message's: never on the forgery's or the
// twin's word alone, so the message's text is kept and both twins are.
TEST_F(OrganizeCommands, AMoveWithoutMoveExpungesTheSourceOnlyWhenItsCopyIsKnown) {
  enum class FirstTry { copy_cut, answer_lost };
  enum class Other { forgery, twin_moved, twin_copied };
  const struct Case {
    const char* folder;
    FirstTry first;
    Other other;  // what another client puts into the destination meanwhile
    bool synced;  // a sync runs before the retry
    int copies;   // the COPY commands the move sends in all
  } cases[] = {
      {"Forgery", FirstTry::copy_cut, Other::forgery, false, 2},
      {"Impostor", FirstTry::answer_lost, Other::forgery, true, 1},
      {"Twins", FirstTry::copy_cut, Other::twin_moved, true, 2},
      {"Pair", FirstTry::answer_lost, Other::twin_moved, false, 1},
      {"Copied", FirstTry::copy_cut, Other::twin_copied, false, 2},
  };
  auto at_noon = [] { return mailimap_date_time_new(5, 3, 2025, 12, 0, 0, 0); };
  std::map<std::string, uint32_t> chosen, twin;
  for (const Case& c : cases) {
    mailbox->create(c.folder);
    const std::string text = plain_message(c.folder, std::string("<") + c.folder + "@x>");
    chosen[c.folder] = mailbox->append("INBOX", text, false, at_noon());
    if (c.other != Other::forgery)
      twin[c.folder] = mailbox->append("INBOX", text, false, at_noon());
  }
  steer.no_move = true;
  start_relayed();
  sync();
  for (const Case& c : cases) {
    const std::string folder = c.folder;
    SCOPED_TRACE(folder);
    const std::string id = sql_text("SELECT id FROM messages WHERE folder_path='INBOX' AND uid=" +
                                    std::to_string(chosen[folder]));
    const int copies = relay.count_client_lines("UID COPY");
    steer.cut_moves = c.first == FirstTry::copy_cut;
    steer.lose_move_answers = c.first == FirstTry::answer_lost;
    const std::string op = move(id, folder);
    EXPECT_EQ(settled(op).value("status", ""), "pending");
    sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE id='" + op + "'");
    steer.cut_moves = steer.lose_move_answers = false;
    if (c.other == Other::forgery) {
      std::string forged = plain_message(folder, "<" + folder + "@x>");
      forged.replace(forged.find("Body of"), 4, "Fake");
      mailbox->append(folder, forged, false, at_noon());
    } else {
      const std::string command = c.other == Other::twin_moved ? "MOVE" : "COPY";
      server_python("M.select('INBOX')\nM.uid('" + command + "', '" +
                    std::to_string(twin[folder]) + "', '" + folder + "')");
    }
    if (c.synced) sync();

    EXPECT_EQ(retry(op), "done");
    EXPECT_EQ(relay.count_client_lines("UID COPY"), copies + c.copies);
    auto uids_of = [&](const std::string& search) {
      return server_python("M.select('" + folder + "', readonly=True)\n"
                           "typ, d = M.uid('SEARCH', None, " + search + ")\n"
                           "print(d[0].decode())");
    };
    const std::string genuine = uids_of("'BODY', '\"Body of\"'"), all = uids_of("'ALL'");
    EXPECT_EQ(std::count(all.begin(), all.end(), ' '), 1) << all;  // two messages
    EXPECT_EQ(genuine == all, c.other != Other::forgery) << genuine << " of " << all;
    EXPECT_EQ(server_uid("INBOX", folder),
              c.other == Other::twin_copied ? std::to_string(twin[folder]) : "");
    const std::string uid = row(id, "uid");
    EXPECT_NE((" " + genuine + " ").find(" " + uid + " "), std::string::npos) << uid;
    sync();
    std::string stored;
    for (const std::string& u :
         sql("SELECT uid FROM messages WHERE folder_path='" + folder + "' ORDER BY uid"))
      stored += (stored.empty() ? "" : " ") + u;
    EXPECT_EQ(stored, all);
    EXPECT_EQ(row(id, "folder_path || ' ' || uid"), folder + " " + uid);
  }
  EXPECT_EQ(server_subjects("INBOX"), "Copied");
}

// Where the server names no UID of a moved copy (no UIDPLUS), a message
// without a Message-ID is found in the destination by its size, date and
// Subject: its row takes that UID, and keeps its id and its tags through
// the next sync.
TEST_F(OrganizeCommands, AMessageWithoutMessageIdMovedWithoutUidplusKeepsItsRowAndTags) {
  mailbox->append("INBOX", plain_message("bare"));
  steer.no_uidplus = true;
  start_relayed();
  sync();
  const std::string id = id_in("INBOX", "bare");
  client->result("set_message_tags", json{{"message_id", id}, {"add", {"trip"}}});
  expect_done(move(id, "Archive"));
  EXPECT_EQ(relay.count_client_lines("UID MOVE"), 1);
  EXPECT_EQ(row(id, "folder_path || ' ' || uid"), "Archive " + server_uid("Archive", "bare"));
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"bare Archive " + server_uid("Archive", "bare")});
  EXPECT_EQ(sql("SELECT m.id || ' ' || t.tag FROM messages m JOIN message_tags t ON t.message_id=m.id"),
            std::vector<std::string>{id + " trip"});
}

// The server makes the moves of two look-alikes without a Message-ID, and
// the answers are lost; a sync meanwhile stores the copies it finds in the
// destination. The retries find each message there by the look recorded
// before its MOVE: each row takes a UID of its own there and keeps its id
// and tags, the sync's copies go, and no move is reported failed.
TEST_F(OrganizeCommands, AMoveWhoseAnswerWasLostIsFoundWhereTheServerPutIt) {
  mailbox->append("INBOX", plain_message("twin"));
  mailbox->copy_all("INBOX");
  start_relayed();
  sync();
  const std::vector<std::string> ids =
      sql("SELECT id FROM messages WHERE folder_path='INBOX' ORDER BY uid");
  ASSERT_EQ(ids.size(), 2u);
  for (size_t i = 0; i < ids.size(); ++i)
    client->result("set_message_tags",
                   json{{"message_id", ids[i]}, {"add", {"t" + std::to_string(i)}}});
  steer.lose_move_answers = true;
  std::vector<std::string> ops;
  for (const std::string& id : ids) ops.push_back(move(id, "Archive"));
  for (const std::string& op : ops) EXPECT_EQ(settled(op).value("status", ""), "pending") << op;
  steer.lose_move_answers = false;
  EXPECT_EQ(server_subjects("INBOX"), "");
  EXPECT_EQ(server_subjects("Archive"), "twin\ntwin");
  sync();

  for (const std::string& op : ops) EXPECT_EQ(retry(op), "done") << op;
  const std::string uids = server_uid("Archive", "twin");
  const std::string first = uids.substr(0, uids.find(' ')), second = uids.substr(uids.find(' ') + 1);
  auto placed = [&] {
    return sql("SELECT m.id || ' ' || m.folder_path || ' ' || m.uid || ' ' || t.tag FROM messages "
               "m JOIN message_tags t ON t.message_id=m.id ORDER BY m.uid");
  };
  const std::vector<std::string> expected{ids[0] + " Archive " + first + " t0",
                                          ids[1] + " Archive " + second + " t1"};
  EXPECT_EQ(placed(), expected);
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages"), "2");
  sync();
  EXPECT_EQ(placed(), expected);
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages"), "2");
  EXPECT_FALSE(client->wait_event("folder_op_failed", 200));
}

// A report lies in the Inbox, and its correction, sent again under the same
// Message-ID, in the folder the user moves the report to. The correction is
// never taken for the report's copy: not by the copy step of a server
// without MOVE, not by a retry after another client expunged the report
// (there is nothing left to move), and not by a retry looking for the copy
// that a MOVE or COPY made though its answer or the removal after it was
// lost, while a sync stored that copy. The report reaches its folder once;
// another client reads the server back.
TEST_F(OrganizeCommands, AMoveNeverTakesAMessageSharingItsMessageIdForItsCopy) {
  enum class FirstTry { settles, out_of_reach, answer_lost, cut_before_removal };
  struct Case {
    const char* folder;  // the destination, which holds the correction
    bool with_move;      // the server offers MOVE
    FirstTry first;
    bool expunged;  // another client expunges the report before the retry
  };
  const Case cases[] = {
      {"NoMove", false, FirstTry::settles, false},
      {"GoneMove", true, FirstTry::out_of_reach, true},
      {"GoneCopy", false, FirstTry::out_of_reach, true},
      {"LostMove", true, FirstTry::answer_lost, false},
      {"CutCopy", false, FirstTry::cut_before_removal, false},
  };
  std::map<std::string, uint32_t> report_uid;
  for (const Case& c : cases) {
    const std::string folder = c.folder, message_id = "<" + folder + "@x>";
    mailbox->create(folder);
    report_uid[folder] = mailbox->append("INBOX", version(folder + "-report", message_id));
    mailbox->append(folder, version(folder + "-correction", message_id));
  }
  start_relayed();
  sync();
  for (const Case& c : cases) {
    const std::string folder = c.folder;
    SCOPED_TRACE(folder);
    const std::string report = id_in("INBOX", folder + "-report");
    const std::string correction = "correction " + server_uid(folder, folder + "-correction");
    auto stored = [&] {
      return sql("SELECT substr(subject, length('" + folder + "') + 2) || ' ' || uid FROM messages "
                 "WHERE folder_path='" + folder + "' ORDER BY subject");
    };
    ASSERT_EQ(stored(), std::vector<std::string>{correction});
    const int copies = relay.count_client_lines("UID COPY");
    steer.no_move = !c.with_move;
    steer.down = c.first == FirstTry::out_of_reach;
    steer.lose_move_answers = c.first == FirstTry::answer_lost;
    steer.cut_removal = c.first == FirstTry::cut_before_removal;
    const std::string op = move(report, folder);
    if (c.first == FirstTry::settles) {
      expect_done(op);
    } else {
      EXPECT_EQ(settled(op).value("status", ""), "pending");
      sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE id='" + op + "'");
      steer.down = steer.lose_move_answers = false;
      if (c.expunged) mailbox->expunge("INBOX", report_uid[folder]);
      sync();
      if (c.expunged) {
        EXPECT_EQ(retry(op), "pending");
        EXPECT_EQ(sql_text("SELECT last_error FROM op_queue WHERE id='" + op + "'"),
                  "message not found in source or destination");
        EXPECT_EQ(row(report, "uid < 0"), "1");
        sql("UPDATE op_queue SET attempts=4, next_retry=0 WHERE id='" + op + "'");
        sync();  // a finished sync ends with a queue pass
        expect_failed_for_good(op);
      } else {
        EXPECT_EQ(retry(op), "done");
      }
    }
    EXPECT_EQ(relay.count_client_lines("UID COPY"), copies + (c.with_move || c.expunged ? 0 : 1));
    const std::string moved = server_uid(folder, folder + "-report");
    EXPECT_EQ(moved.find(' '), std::string::npos) << moved;
    EXPECT_EQ(server_subjects(folder), folder + "-correction" +
                                           (c.expunged ? "" : "\n" + folder + "-report"));
    const std::vector<std::string> expected =
        c.expunged ? std::vector<std::string>{correction}
                   : std::vector<std::string>{correction, "report " + moved};
    EXPECT_EQ(stored(), expected);
    if (!c.expunged) EXPECT_EQ(row(report, "folder_path || ' ' || uid"), folder + " " + moved);
    sync();
    EXPECT_EQ(stored(), expected);
  }
  steer.no_move = false;
  EXPECT_EQ(server_subjects("INBOX"), "");
}

// A look-alike of a message (its Message-ID, Subject, size and date, with
// another text) that another client files in the folder the user moved the
// message to. Another client moved the message elsewhere before the
// engine's MOVE reached the server, or the engine's MOVE landed after the
// look-alike with its answer lost. The retry takes no look-alike for the
// message: nothing proves it its copy, so the row takes no UID of it, and
// the sync stores it as the message it is (its text searchable), and the
// message where the server holds it; a copy of the message's own text is
// its copy, and the row takes its UID and keeps its id. Another client
// reads the server back.
TEST_F(OrganizeCommands, AMoveNeverGivesItsRowTheUidOfALookAlikeAnotherClientFiled) {
  struct Case {
    const char* subject;  // of the message, which goes to the folder of that name
    bool moved_away;      // else the engine's MOVE lands after the look-alike
  };
  const Case cases[] = {{"Away", true}, {"Landed", false}};
  auto at_noon = [] { return mailimap_date_time_new(5, 3, 2025, 12, 0, 0, 0); };
  mailbox->create("Elsewhere");
  for (const Case& c : cases) {
    mailbox->create(c.subject);
    mailbox->append("INBOX", plain_message(c.subject, std::string("<") + c.subject + "@x>"), false,
                    at_noon());
  }
  start_relayed();
  sync();
  for (const Case& c : cases) {
    const std::string folder = c.subject;
    SCOPED_TRACE(folder);
    std::string forged = plain_message(folder, "<" + folder + "@x>");
    forged.replace(forged.find("Body of"), 7, "Forgery");
    const std::string id = id_in("INBOX", folder);
    steer.cut_moves = c.moved_away;
    steer.lose_move_answers = !c.moved_away;
    if (!c.moved_away) before_transfer([&] { mailbox->append(folder, forged, false, at_noon()); });
    const std::string op = move(id, folder);
    EXPECT_EQ(settled(op).value("status", ""), "pending");
    sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE id='" + op + "'");
    steer.cut_moves = steer.lose_move_answers = false;
    if (c.moved_away) {
      server_python("M.select('INBOX')\n"
                    "typ, d = M.uid('SEARCH', None, 'SUBJECT', '" + folder + "')\n"
                    "M.uid('MOVE', d[0], 'Elsewhere')");
      mailbox->append(folder, forged, false, at_noon());
    }

    EXPECT_EQ(retry(op), "done");
    const std::string in_folder = server_uid(folder, folder);
    ASSERT_EQ(std::count(in_folder.begin(), in_folder.end(), ' '), c.moved_away ? 0 : 1);
    const std::string forged_uid = in_folder.substr(0, in_folder.find(' '));
    const std::string own_uid = c.moved_away ? "" : in_folder.substr(in_folder.find(' ') + 1);
    EXPECT_EQ(row(id, "folder_path || ' ' || uid"),
              c.moved_away ? folder + " -1" : folder + " " + own_uid);
    sync();
    std::vector<std::string> expected{folder + " " + forged_uid + " Forgery"};
    if (c.moved_away)
      expected.push_back("Elsewhere " + server_uid("Elsewhere", folder) + " Body of");
    else
      expected.push_back(folder + " " + own_uid + " Body of");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sql("SELECT folder_path || ' ' || uid || ' ' || substr(body_text, 1, 7) FROM "
                  "messages WHERE subject='" + folder + "' ORDER BY 1"),
              expected);
    if (!c.moved_away) {
      EXPECT_EQ(row(id, "uid"), own_uid);
    }
    const json found = client->result("search", args({{"query", "Forgery"}, {"folder", folder}}));
    EXPECT_EQ(found["total"], 1) << found;
  }
  EXPECT_EQ(server_subjects("INBOX"), "");
  EXPECT_EQ(server_subjects("Elsewhere"), "Away");
}

// A message moved out of a folder is its moved row's there while the move
// waits for its retry or is worked on: a sync of the folder never lists it
// there a second time, not after another client changed its flags (the
// sync then reads the folder's changes), not while the server's answer to
// the move's COPY is on its way, and not after the engine was killed then.
// So no flag change or delete of a second row can be lost or leave the
// message in two folders, and each move succeeds at its retry, its message
// copied once where its COPY landed, with one row in the end.
TEST_F(OrganizeCommands, AMessageMovedOutIsNeverListedAgainInItsFolderWhileItsMoveIsUnsettled) {
  mailbox->append("INBOX", plain_message("stays", "<stays@x>"));
  const uint32_t waits = mailbox->append("INBOX", plain_message("waits", "<waits@x>"));
  mailbox->append("INBOX", plain_message("held", "<held@x>"));
  steer.no_move = true;
  start_relayed();
  sync();
  auto inbox = [&] {
    return sql("SELECT subject FROM messages WHERE folder_path='INBOX' ORDER BY subject");
  };

  steer.cut_moves = true;
  const std::string waiting = move(id_in("INBOX", "waits"), "Archive");
  EXPECT_EQ(settled(waiting).value("status", ""), "pending");
  steer.cut_moves = false;
  sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE id='" + waiting + "'");
  mailbox->add_flag("INBOX", waits, mailimap_flag_new_flagged());
  sync();
  EXPECT_EQ(inbox(), (std::vector<std::string>{"held", "stays"}));
  sync();  // the folder compared in full
  EXPECT_EQ(inbox(), (std::vector<std::string>{"held", "stays"}));
  const std::vector<std::string> stays{"stays"};

  const int copies = relay.count_client_lines("UID COPY");
  steer.hold_copies = true;
  const std::string held = move(id_in("INBOX", "held"), "Archive");
  for (int waited = 0; relay.count_client_lines("UID COPY") == copies && waited < 20000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(relay.count_client_lines("UID COPY"), copies + 1);
  sync();
  EXPECT_EQ(inbox(), stays);
  kill_engine();
  steer.hold_copies = false;
  sql("UPDATE op_queue SET next_retry=strftime('%s', 'now') + 3600");  // only retry() works them
  launch_engine();
  sync();
  EXPECT_EQ(inbox(), stays);

  EXPECT_EQ(retry(held), "done");
  EXPECT_EQ(retry(waiting), "done");
  EXPECT_EQ(relay.count_client_lines("UID COPY"), copies + 2);
  EXPECT_EQ(server_subjects("INBOX"), "stays");
  EXPECT_EQ(server_subjects("Archive"), "held\nwaits");
  EXPECT_EQ(server_flags("Archive", "waits"), "\\Flagged");
  sync();
  EXPECT_EQ(rows(), (std::vector<std::string>{"held Archive " + server_uid("Archive", "held"),
                                              "stays INBOX 1",
                                              "waits Archive " + server_uid("Archive", "waits")}));
}

// Without MOVE, a retry that takes the copy an earlier try made (its
// removal was cut off) gives it what changed on the source since: another
// client's flags there are not lost when the source goes, and the flag the
// user set on the moved message meanwhile, which reached the copy, stays.
TEST_F(OrganizeCommands, AnEarlierCopyTakesTheFlagsChangedOnTheSourceMeanwhile) {
  const uint32_t uid = mailbox->append("INBOX", plain_message("flagged", "<flagged@x>"), true);
  steer.no_move = true;
  start_relayed();
  sync();
  const std::string id = id_in("INBOX", "flagged");
  steer.cut_removal = true;
  const std::string op = move(id, "Archive");
  EXPECT_EQ(settled(op).value("status", ""), "pending");
  sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE id='" + op + "'");
  EXPECT_EQ(server_flags("Archive", "flagged"), "\\Seen");
  server_python("M.select('INBOX')\n"
                "M.uid('STORE', '" + std::to_string(uid) + "', '+FLAGS', '(\\\\Flagged $Later)')\n"
                "M.uid('STORE', '" + std::to_string(uid) + "', '-FLAGS', '(\\\\Seen)')");
  expect_done(client->result("set_flags", json{{"message_id", id}, {"answered", true}})
                  .value("queued_op", ""));

  EXPECT_EQ(retry(op), "done");
  EXPECT_EQ(relay.count_client_lines("UID COPY"), 1);
  EXPECT_EQ(server_subjects("INBOX"), "");
  EXPECT_EQ(server_flags("Archive", "flagged"), "$Later \\Answered \\Flagged");
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"flagged Archive " + server_uid("Archive", "flagged")});
  EXPECT_EQ(row(id, "seen || flagged || answered"), "011");
}

// Without MOVE a move is a copy and then the source's removal. Another
// client flags the message in the source, or marks it unread, once the
// server made the copy and before the engine removes the source: the copy
// takes the change, which the source would otherwise take along, and keeps
// its own flags besides.
TEST_F(OrganizeCommands, AFlagChangedOnTheSourceWhileAMoveWithoutMoveCopiesItIsKept) {
  struct Case {
    const char* subject;
    const char* change;  // the other client's, on the source
    const char* flags;   // the copy's in the end
  };
  const Case cases[] = {{"starred", "+FLAGS (\\\\Flagged)", "\\Flagged \\Seen"},
                        {"unread", "-FLAGS (\\\\Seen)", ""}};
  for (const Case& c : cases)
    mailbox->append("INBOX", plain_message(c.subject, std::string("<") + c.subject + "@x>"));
  steer.no_move = true;
  start_relayed();
  sync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string id = id_in("INBOX", c.subject);
    expect_done(client->result("set_flags", json{{"message_id", id}, {"seen", true}})["queued_op"]);
    const std::string uid = server_uid("INBOX", c.subject);
    EXPECT_EQ(server_flags("INBOX", c.subject), "\\Seen");
    after_copy([&] {
      server_python("M.select('INBOX')\nM.uid('STORE', '" + uid + "', '" + c.change + "')");
    });
    expect_done(move(id, "Archive"));
    EXPECT_EQ(server_subjects("INBOX").find(c.subject), std::string::npos);
    EXPECT_EQ(server_flags("Archive", c.subject), c.flags);
  }
  sync();
  EXPECT_EQ(sql("SELECT subject || ' ' || folder_path || ' ' || seen || flagged FROM messages "
                "ORDER BY subject"),
            (std::vector<std::string>{"starred Archive 11", "unread Archive 00"}));
}

// Without MOVE, a retry takes the copy the server named when it answered
// the COPY, and a copy whose answer was lost only where its bytes are the
// message's and nothing else could have put such a copy there: twins in
// the source count only with the very bytes, and a message of its look and
// text in another folder counts as one another client may copy there (a
// look-alike there with another text does not). A source
// left marked \Deleted (the answer to that mark lost) is cleared before it
// is copied again, so no copy is marked \Deleted. Where the server shows
// MOVE again at the retry, the copy made stays the only one: the source is
// removed, not moved over it, and a source whose copy is gone is cleared
// before it is moved. Each message reaches its folder as often as it
// should, with its text; another client reads the server back.
TEST_F(OrganizeCommands, AMoveWithoutMoveCopiesOnlyWhatItCannotProveAndNeverADeletedMark) {
  enum class FirstTry { removal_cut, answer_lost, copy_cut, removal_answer_lost };
  enum class Other {
    none,
    source_twin,
    source_look_alike,
    copied_from_elsewhere,
    copy_expunged,
    look_alike_elsewhere
  };
  const struct Case {
    const char* folder;
    FirstTry first;
    Other other;
    bool move_back;  // the server shows MOVE at the retry
    int copies;      // the COPY commands the move sends in all
    int moves;       // the MOVE commands
    int in_folder;   // messages of its subject in the folder in the end
  } cases[] = {
      // An identical twin in the source: only the server's answer tells.
      {"Named", FirstTry::removal_cut, Other::source_twin, false, 1, 0, 1},
      // A look-alike with another text in the source is no twin.
      {"Unlike", FirstTry::answer_lost, Other::source_look_alike, false, 1, 0, 1},
      // The same message in another folder, copied there meanwhile.
      {"Spread", FirstTry::copy_cut, Other::copied_from_elsewhere, false, 2, 0, 2},
      {"Marked", FirstTry::removal_answer_lost, Other::copy_expunged, false, 2, 0, 1},
      // MOVE back: the copy named, the copy whose answer was lost, and a
      // marked source whose copy another client expunged.
      {"Back", FirstTry::removal_answer_lost, Other::none, true, 1, 0, 1},
      {"Unheard", FirstTry::answer_lost, Other::none, true, 1, 0, 1},
      {"Cleared", FirstTry::removal_answer_lost, Other::copy_expunged, true, 1, 1, 1},
      // A look-alike with another text in another folder cannot be copied
      // there as this message's bytes: the copy whose answer was lost is
      // taken.
      {"Faraway", FirstTry::answer_lost, Other::look_alike_elsewhere, true, 1, 0, 1},
  };
  auto at_noon = [] { return mailimap_date_time_new(5, 3, 2025, 12, 0, 0, 0); };
  std::map<std::string, uint32_t> chosen;
  mailbox->create("Elsewhere");
  for (const Case& c : cases) {
    mailbox->create(c.folder);
    const std::string text = plain_message(c.folder, std::string("<") + c.folder + "@x>");
    chosen[c.folder] = mailbox->append("INBOX", text, false, at_noon());
    if (c.other == Other::source_twin) mailbox->append("INBOX", text, false, at_noon());
    if (c.other == Other::source_look_alike || c.other == Other::look_alike_elsewhere) {
      std::string other = text;
      other.replace(other.find("Body of"), 7, "Unalike");
      mailbox->append(c.other == Other::source_look_alike ? "INBOX" : "Elsewhere", other, false,
                      at_noon());
    }
    if (c.other == Other::copied_from_elsewhere)
      server_python("M.select('INBOX')\nM.uid('COPY', '" + std::to_string(chosen[c.folder]) +
                    "', 'Elsewhere')");
  }
  steer.no_move = true;
  start_relayed();
  sync();
  for (const Case& c : cases) {
    const std::string folder = c.folder;
    SCOPED_TRACE(folder);
    const std::string id = sql_text("SELECT id FROM messages WHERE folder_path='INBOX' AND uid=" +
                                    std::to_string(chosen[folder]));
    const int copies = relay.count_client_lines("UID COPY");
    const int moves = relay.count_client_lines("UID MOVE");
    steer.cut_removal = c.first == FirstTry::removal_cut;
    steer.lose_move_answers = c.first == FirstTry::answer_lost;
    steer.cut_moves = c.first == FirstTry::copy_cut;
    steer.lose_store_answer = c.first == FirstTry::removal_answer_lost;
    const std::string op = move(id, folder);
    EXPECT_EQ(settled(op).value("status", ""), "pending");
    sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE id='" + op + "'");
    steer.cut_moves = steer.lose_move_answers = steer.cut_removal = false;
    steer.lose_store_answer = false;
    if (c.other == Other::copied_from_elsewhere)
      server_python("M.select('Elsewhere')\n"
                    "typ, d = M.uid('SEARCH', None, 'SUBJECT', '" + folder + "')\n"
                    "M.uid('COPY', d[0], '" + folder + "')");
    if (c.other == Other::copy_expunged) {
      EXPECT_EQ(server_flags("INBOX", folder), "\\Deleted");
      server_python("M.select('" + folder + "')\n"
                    "M.store('1:*', '+FLAGS', '(\\\\Deleted)')\n"
                    "M.expunge()");
    }

    steer.no_move = !c.move_back;
    EXPECT_EQ(retry(op), "done");
    steer.no_move = true;
    EXPECT_EQ(relay.count_client_lines("UID COPY"), copies + c.copies);
    EXPECT_EQ(relay.count_client_lines("UID MOVE"), moves + c.moves);
    const std::string uids = server_uid(folder, folder);
    EXPECT_EQ(std::count(uids.begin(), uids.end(), ' ') + 1, c.in_folder) << uids;
    EXPECT_EQ(server_python("M.select('" + folder + "', readonly=True)\n"
                            "typ, d = M.uid('SEARCH', None, 'DELETED')\n"
                            "print(d[0].decode() + '|' + M.uid('SEARCH', None, 'BODY', "
                            "'\"Body of\"')[1][0].decode())"),
              "|" + uids);
    const std::string uid = row(id, "uid");
    EXPECT_NE((" " + uids + " ").find(" " + uid + " "), std::string::npos) << uid;
  }
  EXPECT_EQ(server_subjects("Elsewhere"), "Faraway\nSpread");
  EXPECT_EQ(server_subjects("INBOX"), "Named\nUnlike");
}

// Four flag changes of one message: the server makes the first, but its
// answer is lost with the connection and the server is out of reach when
// the engine looks again; then the engine is killed. Another client moves
// the message to Archive and files a look-alike in the Inbox (its
// Message-ID, Subject, From and Date, another text). No change is taken for
// done: the message they were made on is gone from the Inbox, and the
// look-alike is another message, left as it was. Each change fails saying
// so.
TEST_F(OrganizeCommands, FlagChangesOfAMessageMovedAwayFailAndNeverLandOnALookAlike) {
  const uint32_t original = mailbox->append("INBOX", plain_message("four", "<four@x>"));
  start_relayed();
  sync();
  const std::string id = id_of("four");
  steer.lose_store_answer = steer.down_after_lost_store = true;
  std::vector<std::string> ops;
  for (json change : {json{{"seen", true}}, json{{"flagged", true}}, json{{"answered", true}},
                      json{{"seen", false}}}) {
    change["message_id"] = id;
    ops.push_back(client->result("set_flags", change)["queued_op"]);
  }
  EXPECT_EQ(settled(ops[0]), (json{{"attempts", 1}, {"queue_id", ops[0]}, {"status", "pending"}}));
  kill_engine();
  steer.down_after_lost_store = steer.down = false;
  std::string alike = plain_message("four", "<four@x>");
  alike.replace(alike.find("Body of"), 4, "Fake");
  mailbox->append("INBOX", alike);
  server_python("M.select('INBOX')\nM.uid('MOVE', '" + std::to_string(original) + "', 'Archive')");
  sql("UPDATE op_queue SET next_retry=0");
  launch_engine();
  sync();

  auto statuses = [&] {
    std::vector<std::string> out;
    for (const std::string& op : ops)
      out.push_back(sql_text("SELECT status || ': ' || last_error FROM op_queue WHERE id='" + op + "'"));
    return out;
  };
  const std::vector<std::string> failed(4, "failed: message no longer on the server");
  for (int i = 0; i < 600 && statuses() != failed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(statuses(), failed);
  EXPECT_EQ(server_flags("INBOX", "four"), "");
  EXPECT_EQ(server_flags("Archive", "four"), "\\Seen");
}

// The server makes a flag change, but its answer is lost with the
// connection. The engine looks at the message again and finds the change
// made: it is done, written once, and nothing is taken back.
TEST_F(OrganizeCommands, AFlagChangeWhoseAnswerWasLostIsFoundMade) {
  mailbox->append("INBOX", plain_message("lost", "<lost@x>"));
  start_relayed();
  sync();
  const std::string id = id_of("lost");
  steer.lose_store_answer = true;
  expect_done(client->result("set_flags", json{{"message_id", id}, {"flagged", true}})["queued_op"]);
  EXPECT_EQ(relay.count_client_lines("UID STORE"), 1);
  EXPECT_EQ(server_flags("INBOX", "lost"), "\\Flagged");
  EXPECT_FALSE(client->wait_event("folder_op_failed", 200));
  sync();
  EXPECT_EQ(row(id, "flagged"), "1");
}

// A flag change and a permanent delete wait for their retry, the server
// out of reach; meanwhile another client flags both messages otherwise. A
// sync shows the server's flags but for those the user changed, which keep
// the user's values until the changes are written.
TEST_F(OrganizeCommands, ChangesWaitingForTheirRetryStayShownThroughASync) {
  const uint32_t star = mailbox->append("INBOX", plain_message("star", "<star@x>"));
  const uint32_t bin = mailbox->append("INBOX", plain_message("bin", "<bin@x>"));
  start_relayed();
  sync();
  const std::string star_id = id_of("star"), bin_id = id_of("bin");
  steer.down = true;
  const std::string flagging =
      client->result("set_flags", json{{"message_id", star_id}, {"flagged", true}})["queued_op"];
  const std::string deleting =
      client->result("delete_message", json{{"message_id", bin_id}, {"permanent", true}})["queued_op"];
  for (const std::string& op : {flagging, deleting}) EXPECT_EQ(settled(op).value("status", ""), "pending");
  steer.down = false;
  mailbox->add_flag("INBOX", star, mailimap_flag_new_seen());
  mailbox->add_flag("INBOX", bin, mailimap_flag_new_flagged());
  sync();
  EXPECT_EQ(row(star_id, "seen || flagged"), "11");
  EXPECT_EQ(row(bin_id, "flagged || deleted"), "11");
  EXPECT_EQ(server_flags("INBOX", "star"), "\\Seen");

  EXPECT_EQ(retry(flagging), "done");
  EXPECT_EQ(retry(deleting), "done");
  EXPECT_EQ(server_flags("INBOX", "star"), "\\Flagged \\Seen");
  EXPECT_EQ(server_subjects("INBOX"), "star");
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"star INBOX " + std::to_string(star)});
  EXPECT_EQ(row(star_id, "seen || flagged"), "11");
}

// The server takes a flag change while a sync is reading the folder, which
// another client changed meanwhile: what the sync read is from before the
// change, and shows the other client's flag without undoing the user's.
TEST_F(OrganizeCommands, AFlagChangeTheServerTookWhileASyncReadTheFolderStaysShown) {
  const uint32_t uid = mailbox->append("INBOX", plain_message("race", "<race@x>"));
  start_relayed();
  sync();
  const std::string id = id_of("race");
  mailbox->add_flag("INBOX", uid, mailimap_flag_new_answered());
  steer.hold_flag_read = true;
  const std::string sync_op =
      client->result("start_sync", args({{"folder", "INBOX"}, {"background", false}}))["op_id"];
  for (int waited = 0; !steer.flag_read_held && waited < 20000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(steer.flag_read_held);
  expect_done(client->result("set_flags", json{{"message_id", id}, {"seen", true}})["queued_op"]);
  steer.flag_read_held = false;
  std::optional<json> done = client->wait_event(
      "sync_finished", 60000, [&](const json& d) { return d.value("op_id", "") == sync_op; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["data"]["result"], "succeeded") << *done;
  EXPECT_EQ(row(id, "seen || answered"), "11");
  EXPECT_EQ(server_flags("INBOX", "race"), "\\Answered \\Seen");
}

// Moves the user drops while they wait for their retry leave their rows
// where they were going only until the next sync, which shows each message
// where the server holds it: still in the Inbox, in Junk where another
// client moved it, or nowhere once another client expunged it. A snooze
// whose move is dropped did not happen: its message cannot be unsnoozed
// from where it never went (that move could never be made), and its
// record ends with the row.
TEST_F(OrganizeCommands, ADroppedMoveLeavesItsRowOnlyUntilTheNextSync) {
  mailbox->create("Snoozed");
  for (const char* subject : {"stays", "elsewhere", "expunged", "snoozed"})
    mailbox->append("INBOX", plain_message(subject, std::string("<") + subject + "@x>"));
  start_relayed();
  sync();
  const std::string snoozed = id_of("snoozed");
  steer.down = true;
  std::vector<std::string> ops;
  for (const char* subject : {"stays", "elsewhere", "expunged"})
    ops.push_back(move(id_of(subject), "Archive"));
  ops.push_back(client->result("snooze_message",
                               json{{"message_id", snoozed}, {"due_at_ms", 1893456000000}})["queued_op"]);
  for (const std::string& op : ops) {
    EXPECT_EQ(settled(op).value("status", ""), "pending") << op;
    EXPECT_EQ(client->result("queue_drop", json{{"queue_id", op}}), (json{{"dropped", op}}));
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"elsewhere Archive -2", "expunged Archive -3",
                                              "snoozed Snoozed -1", "stays Archive -1"}));
  EXPECT_EQ(refusal_of("unsnooze_message", json{{"message_id", snoozed}}),
            (json{{"category", "local"},
                  {"message", "local placeholder has no server copy; unsnooze not queued"},
                  {"owner", ""},
                  {"retryable", false}}));
  EXPECT_EQ(client->result("queue_list")["queue"], json::array());

  steer.down = false;
  server_python("M.select('INBOX')\n"
                "typ, d = M.uid('SEARCH', None, 'SUBJECT', 'elsewhere')\n"
                "M.uid('MOVE', d[0], 'Junk')\n"
                "typ, d = M.uid('SEARCH', None, 'SUBJECT', 'expunged')\n"
                "M.uid('STORE', d[0], '+FLAGS', '(\\\\Deleted)')\n"
                "M.expunge()");
  const std::vector<std::string> expected{"elsewhere Junk " + server_uid("Junk", "elsewhere"),
                                          "snoozed INBOX " + server_uid("INBOX", "snoozed"),
                                          "stays INBOX " + server_uid("INBOX", "stays")};
  for (int round = 0; round < 2; ++round) {
    sync();
    EXPECT_EQ(rows(), expected) << round;
  }
  EXPECT_EQ(client->result("snooze_list", args())["snoozes"], json::array());
  EXPECT_EQ(server_subjects("Archive"), "");
  EXPECT_EQ(server_subjects("Snoozed"), "");
}

// A folder the server lists \Noselect holds only other folders: a move
// into it is refused at once, saying why, and nothing changes. A move
// queued before the engine knew it so fails at its next try with the same
// words, and the message goes back where the server holds it.
TEST_F(OrganizeCommands, AMoveIntoAFolderThatHoldsNoMessagesIsRefusedAtOnce) {
  const uint32_t uid = mailbox->append("INBOX", plain_message("plan", "<plan@x>"));
  mailbox->create("Projects/2024");
  start_relayed();
  sync();
  const std::string id = id_of("plan");
  ASSERT_EQ(sql_text("SELECT selectable FROM folders WHERE path='Projects'"), "0");
  const json refused{{"category", "local"},
                     {"message", "destination folder cannot hold messages (the server lists it \\Noselect)"},
                     {"owner", ""},
                     {"retryable", false}};
  EXPECT_EQ(refusal_of("move_message", json{{"message_id", id}, {"dest_folder", "Projects"}}), refused);
  EXPECT_EQ(rows(), std::vector<std::string>{"plan INBOX " + std::to_string(uid)});
  EXPECT_EQ(client->result("queue_list")["queue"], json::array());

  sql("UPDATE folders SET selectable=1 WHERE path='Projects'");
  steer.down = true;
  const std::string op = move(id, "Projects");
  EXPECT_EQ(settled(op).value("status", ""), "pending");
  steer.down = false;
  sql("UPDATE folders SET selectable=0 WHERE path='Projects'");
  EXPECT_EQ(retry(op), "failed");
  EXPECT_EQ(sql_text("SELECT last_error FROM op_queue WHERE id='" + op + "'"), refused["message"]);
  EXPECT_EQ(rows(), std::vector<std::string>{"plan INBOX " + std::to_string(uid)});
  EXPECT_EQ(server_subjects("INBOX"), "plan");

  expect_done(move(id, "Projects/2024"));
  EXPECT_EQ(server_subjects("Projects/2024"), "plan");
}

// Moves of a message made one after the other while the server is out of
// reach, through Archive, where another client filed a look-alike of it
// (its Message-ID, Subject, From and Date over another text), to Trash.
// Each later move acts on the copy the earlier one made, never on the
// look-alike below it in Archive: also where the user moved the message
// to Trash, back to Archive and to Trash again, so that the row was in
// Trash when the first move's copy landed there. A flag change made before
// the moves, or on the row in Archive between them, is tried after them
// all: it reaches the message in Trash, where the moves' answers proved it
// went, and never the look-alike, which is all Archive holds of its look
// by then. Where the first move was dropped, it put nothing in Archive:
// the second finds nothing of its own to move there and leaves the
// look-alike alone, and once it is dropped too a sync shows each message
// where the server holds it. Another client reads the server back.
TEST_F(OrganizeCommands, AMoveOfARowOnItsWayTakesItsOwnMessageNeverALookAlike) {
  struct Case {
    const char* subject;
    std::vector<std::string> moves;  // the folders the user moves it to, in turn
    bool drop_first;
    int flag_after;  // the user flags it after that many moves; -1: never
  };
  const Case cases[] = {{"onward", {"Archive", "Trash"}, false, 0},
                        {"dropped", {"Archive", "Trash"}, true, -1},
                        {"back", {"Trash", "Archive", "Trash"}, false, 2}};
  for (const Case& c : cases) {
    const std::string text = plain_message(c.subject, std::string("<") + c.subject + "@x>");
    std::string alike = text;
    alike.replace(alike.find("Body of"), 7, "Unalike");
    mailbox->append("Archive", alike);
    mailbox->append("INBOX", text);
  }
  start_relayed();
  sync();
  for (const Case& c : cases) {
    const std::string subject = c.subject;
    SCOPED_TRACE(subject);
    const std::string id = id_in("INBOX", subject);
    steer.down = true;
    std::vector<std::string> ops;
    std::string flag;
    auto flag_now = [&] {
      flag = client->result("set_flags", json{{"message_id", id}, {"flagged", true}})["queued_op"];
    };
    for (const std::string& folder : c.moves) {
      if (c.flag_after == static_cast<int>(ops.size())) flag_now();
      ops.push_back(move(id, folder));
    }
    EXPECT_EQ(settled(ops[0]).value("status", ""), "pending");
    if (c.drop_first)
      EXPECT_EQ(client->result("queue_drop", json{{"queue_id", ops[0]}}), (json{{"dropped", ops[0]}}));
    steer.down = false;
    auto texts = [&](const std::string& folder) {
      return server_python("M.select('\"" + folder + "\"', readonly=True)\n"
                           "typ, d = M.uid('SEARCH', None, 'SUBJECT', '" + subject + "')\n"
                           "out = []\n"
                           "for uid in d[0].split():\n"
                           "    typ, b = M.uid('FETCH', uid, '(BODY.PEEK[TEXT])')\n"
                           "    out.append(b[0][1].decode().split()[0])\n"
                           "print(' '.join(out))");
    };
    if (c.drop_first) {
      EXPECT_EQ(retry(ops[1]), "pending");
      EXPECT_EQ(sql_text("SELECT last_error FROM op_queue WHERE id='" + ops[1] + "'"),
                "message not found in source or destination");
      EXPECT_EQ(client->result("queue_drop", json{{"queue_id", ops[1]}}), (json{{"dropped", ops[1]}}));
      EXPECT_EQ(texts("Trash"), "");
      EXPECT_EQ(texts("INBOX"), "Body");
    } else {
      for (const std::string& op : ops) EXPECT_EQ(retry(op), "done");
      EXPECT_EQ(texts("Trash"), "Body");
      EXPECT_EQ(texts("INBOX"), "");
      EXPECT_EQ(row(id, "folder_path || ' ' || uid"), "Trash " + server_uid("Trash", subject));
    }
    if (!flag.empty()) {
      EXPECT_EQ(retry(flag), "done");
      EXPECT_EQ(server_flags("Trash", subject), "\\Flagged");
    }
    EXPECT_EQ(texts("Archive"), "Unalike");
    EXPECT_EQ(server_flags("Archive", subject), "");
    sync();
    EXPECT_EQ(sql("SELECT folder_path || ' ' || substr(body_text, 1, 7) FROM messages WHERE "
                  "subject='" + subject + "' ORDER BY 1"),
              (std::vector<std::string>{"Archive Unalike", c.drop_first ? "INBOX Body of" : "Trash Body of"}));
    EXPECT_EQ(client->result("queue_list")["queue"], json::array());
  }
}

// Without MOVE, a move's COPY lands in Archive but its answer is lost, and
// the user moves the message on to Trash meanwhile. The first move cannot be
// dropped while the source still holds the message beside its copy: the
// later move would take the copy on and leave the message in two folders.
// Its retry finishes it on that copy, and the later move takes it to Trash:
// the message is on the server once.
TEST_F(OrganizeCommands, AMoveThatMayHaveCopiedItsMessageIsFinishedNotDropped) {
  mailbox->append("INBOX", plain_message("halfway", "<halfway@x>"));
  steer.no_move = true;
  start_relayed();
  sync();
  const std::string id = id_of("halfway");
  steer.lose_move_answers = true;
  const std::string first = move(id, "Archive");
  EXPECT_EQ(settled(first).value("status", ""), "pending");
  steer.lose_move_answers = false;
  EXPECT_EQ(server_subjects("Archive"), "halfway");
  const std::string second = move(id, "Trash");
  EXPECT_EQ(refusal_of("queue_drop", json{{"queue_id", first}}),
            (json{{"category", "local"},
                  {"message", "the move has copied the message to its destination, or may have, "
                              "while its folder still holds it: queue_retry finishes the move"},
                  {"owner", ""},
                  {"retryable", false}}));
  EXPECT_EQ(retry(first), "done");
  EXPECT_EQ(retry(second), "done");
  EXPECT_EQ(server_subjects("INBOX"), "");
  EXPECT_EQ(server_subjects("Archive"), "");
  EXPECT_EQ(server_subjects("Trash"), "halfway");
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"halfway Trash " + server_uid("Trash", "halfway")});
}

// Without MOVE, a move's COPY lands in Archive and the source is expunged,
// but the answer to the EXPUNGE is lost. The user moves the message on to
// Trash and drops that move before it is made; the sync then
// removes the row the moves were made on, which the server holds nowhere
// but in Archive, and stores the copy there as a row of its own. The first
// move's retry finds the message by that row, in its own destination: it
// takes it for no source to move (which would remove the copy as the
// source), and finds its source gone and its copy where it recorded it. The
// message stays in Archive, once.
TEST_F(OrganizeCommands, AMoveThatFindsItsMessageInItsDestinationLeavesItThere) {
  mailbox->append("INBOX", plain_message("landed", "<landed@x>"));
  steer.no_move = true;
  start_relayed();
  sync();
  const std::string id = id_of("landed");
  steer.lose_expunge_answer = true;
  const std::string first = move(id, "Archive");
  EXPECT_EQ(settled(first).value("status", ""), "pending");
  EXPECT_EQ(server_subjects("INBOX"), "");
  EXPECT_EQ(server_subjects("Archive"), "landed");
  // It waits for the first, which waits for its retry.
  const std::string second = move(id, "Trash");
  EXPECT_EQ(client->result("queue_drop", json{{"queue_id", second}}), (json{{"dropped", second}}));
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"landed Archive " + server_uid("Archive", "landed")});
  EXPECT_EQ(retry(first), "done");
  EXPECT_EQ(server_subjects("Archive"), "landed");
  EXPECT_EQ(server_subjects("Trash"), "");
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"landed Archive " + server_uid("Archive", "landed")});
}

// Another client moves the message to Junk after the engine found it and
// before its UID MOVE (without MOVE, its UID COPY) reaches the server. The
// server refuses it, the message no longer there; or, where its session
// had heard of the expunge already, it answers OK naming no copy (the
// relay answers so in its place): nothing was moved either way. The move
// is not done, and nothing stops the user from dropping it; the sync then
// shows the message where the server holds it.
TEST_F(OrganizeCommands, AMoveWhoseMessageLeftBeforeItReachedTheServerIsNeverDone) {
  struct Case {
    const char* subject;
    bool with_move;
    bool answered_ok;  // else the server refuses
  };
  const Case cases[] = {{"moved", true, false}, {"copied", false, false},
                        {"okmove", true, true}, {"okcopy", false, true}};
  for (const Case& c : cases)
    mailbox->append("INBOX", plain_message(c.subject, std::string("<") + c.subject + "@x>"));
  start_relayed();
  sync();
  for (const Case& c : cases) {
    const std::string subject = c.subject;
    SCOPED_TRACE(subject);
    steer.no_move = !c.with_move;
    steer.answer_nothing_moved = c.answered_ok;
    const std::string uid = server_uid("INBOX", subject);
    before_transfer([&] { server_python("M.select('INBOX')\nM.uid('MOVE', '" + uid + "', 'Junk')"); });
    const std::string op = move(id_in("INBOX", subject), "Archive");
    EXPECT_EQ(settled(op).value("status", ""), "pending");
    const std::string error = sql_text("SELECT last_error FROM op_queue WHERE id='" + op + "'");
    if (c.answered_ok)
      EXPECT_EQ(error, "message not found in source or destination");
    else
      EXPECT_NE(error.find("no longer exist"), std::string::npos) << error;
    EXPECT_EQ(server_subjects("Archive"), "");
    EXPECT_EQ(client->result("queue_drop", json{{"queue_id", op}}), (json{{"dropped", op}}));
    sync();
    EXPECT_EQ(sql("SELECT folder_path || ' ' || uid FROM messages WHERE subject='" + subject + "'"),
              std::vector<std::string>{"Junk " + server_uid("Junk", subject)});
  }
  steer.no_move = false;
}

// The user deletes for good the local copy of a message just sent, while
// the server is out of reach; a sync then stores the server's Sent copy in
// its place, with a look of its own (its Date and From as written, not the
// engine's). The delete still acts on that copy, found by the Message-ID
// the engine made for it, and is done only once the server removed it;
// another message in Sent stays.
TEST_F(OrganizeCommands, APermanentDeleteOfASentCopyRemovesTheServerCopyASyncStoredInItsPlace) {
  start_relayed();
  sql("UPDATE accounts SET smtp_host='127.0.0.1', smtp_tls=0, smtp_port=" +
      std::to_string(peers::port("SMTP_PORT_PLAIN")) + " WHERE id='" + kAccount + "'");
  sync();
  EXPECT_EQ(client->result("send", args({{"to", json::array({"ann@example.org"})},
                                         {"subject", "minutes"},
                                         {"body_text", "The minutes."},
                                         {"message_id", "minutes@example.test"}}))["status"],
            "done");
  mailbox->append("Sent", plain_message("other", "<other@x>"), /*seen=*/true);
  const std::string minutes = id_of("minutes");
  EXPECT_LT(std::stoll(row(minutes, "uid")), 0);
  steer.down = true;
  const std::string op =
      client->result("delete_message", json{{"message_id", minutes}, {"permanent", true}})
          .value("queued_op", "");
  EXPECT_EQ(settled(op).value("status", ""), "pending");
  steer.down = false;
  sync();
  EXPECT_EQ(row(minutes, "id"), "") << "the sync did not store the server's copy in its place";
  EXPECT_EQ(retry(op), "done");
  EXPECT_EQ(server_subjects("Sent"), "other");
  sync();
  EXPECT_EQ(sql("SELECT subject FROM messages WHERE folder_path='Sent'"),
            std::vector<std::string>{"other"});
}


// The user snoozes a message, wakes it and moves it to Archive before any
// of the three moves reached the server. The snooze moves it; a sync runs;
// the server stops showing MOVE, so the wake-up copies it back to the Inbox
// and removes it from the snooze folder; the answer to the COPY of the move
// to Archive is lost after the server made the copy. The retry takes that
// copy: the message, on its way through each folder, is never another
// device's twin of itself. Each later move sets out from the copy the one
// before it proved, so no sync lists the message again meanwhile.
TEST_F(OrganizeCommands, AMessageMovedOnBeforeItsMovesReachedTheServerIsCopiedOnce) {
  mailbox->create("Snoozed");
  mailbox->append("INBOX", plain_message("roundtrip", "<roundtrip@x>"));
  start_relayed();
  sync();
  const std::string id = id_of("roundtrip");
  steer.down = true;
  const std::string snooze =
      client->result("snooze_message", json{{"message_id", id}, {"due_at_ms", 1893456000000}})["queued_op"];
  const std::string wake = client->result("unsnooze_message", json{{"message_id", id}})["queued_op"];
  const std::string archive = move(id, "Archive");
  EXPECT_EQ(settled(snooze).value("status", ""), "pending");
  for (const std::string& op : {wake, archive})
    EXPECT_EQ(queue_item_once_idle(*client, op).value("status", ""), "pending") << op;
  sql("UPDATE op_queue SET next_retry=strftime('%s', 'now') + 3600");  // only retry() works them
  steer.down = false;

  EXPECT_EQ(retry(snooze), "done");
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"roundtrip Archive -1"});
  steer.no_move = true;
  EXPECT_EQ(retry(wake), "done");
  steer.lose_move_answers = true;
  EXPECT_EQ(retry(archive), "pending");
  steer.lose_move_answers = false;
  EXPECT_EQ(retry(archive), "done");

  EXPECT_EQ(relay.count_client_lines("UID COPY"), 2);
  EXPECT_EQ(server_subjects("INBOX"), "");
  EXPECT_EQ(server_subjects("Snoozed"), "");
  EXPECT_EQ(server_subjects("Archive"), "roundtrip");
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"roundtrip Archive " + server_uid("Archive", "roundtrip")});
}

// Without MOVE, a move's copy lands and the removal of its source is cut
// off; another client then deletes the destination, copy and all. The move
// is then one into a folder the server no longer holds: its retry looks
// for no copy there, the server refuses the copy, and the user may drop
// it. The message stays where the server holds it, and a sync shows it
// there.
TEST_F(OrganizeCommands, AMoveWhoseDestinationWentWithItsCopyCanBeDropped) {
  mailbox->create("Doomed");
  mailbox->append("INBOX", plain_message("orphan", "<orphan@x>"));
  steer.no_move = true;
  start_relayed();
  sync();
  steer.cut_removal = true;
  const std::string op = move(id_of("orphan"), "Doomed");
  EXPECT_EQ(settled(op).value("status", ""), "pending");
  sql("UPDATE op_queue SET next_retry=next_retry+3600 WHERE id='" + op + "'");
  EXPECT_EQ(server_subjects("Doomed"), "orphan");
  server_python("M.delete('Doomed')");

  EXPECT_EQ(retry(op), "pending");
  EXPECT_EQ(client->result("queue_drop", json{{"queue_id", op}}), (json{{"dropped", op}}));
  EXPECT_EQ(server_subjects("INBOX"), "orphan");
  sync();
  EXPECT_EQ(rows(), std::vector<std::string>{"orphan INBOX 1"});
}

}  // namespace
}  // namespace orvane
