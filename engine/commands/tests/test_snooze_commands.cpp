// The snooze commands through the engine program's socket, against
// Dovecot: a snooze moves the message into the snooze folder on the server
// (through the queue) and keeps its record, an unsnooze brings it back to
// the inbox; how the snooze folder is chosen; the refusals; the records
// kept directly.

#include <chrono>
#include <thread>

#include "commands/tests/mail_daemon.h"

namespace orvane {
namespace {

constexpr int64_t kDue = 1893456000000;  // 2030-01-01

class SnoozeCommands : public MailDaemonTest {
 protected:
  void SetUp() override {
    MailDaemonTest::SetUp();
    mailbox->create("Snoozed");
    mailbox->append("INBOX", plain_message("nap", "<nap@example.org>"));
    mailbox->append("INBOX", plain_message("awake", "<awake@example.org>"));
    start();
    sync();
    client->wait_event("", 0);
  }

  // Waits up to 30 s (the queue worker runs every 5 s) for the server's
  // folder to list exactly these subjects.
  bool server_lists(const std::string& folder, const std::string& subjects) {
    for (int i = 0; i < 60; ++i) {
      if (server_subjects(folder) == subjects) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << folder << " on the server holds \"" << server_subjects(folder) << "\"";
    return false;
  }

  // The folders of the folder_changed events received so far, in order.
  std::vector<std::string> changed_folders() {
    client->drain(200);
    std::vector<std::string> out;
    for (const json& e : client->events()) {
      if (e["event"] == "folder_changed") out.push_back(e["data"]["folder"]);
    }
    client->wait_event("", 0);
    return out;
  }

  std::string queued_moves() { return sql_text("SELECT COUNT(*) FROM op_queue WHERE kind='move'"); }

  void add_folder(const std::string& path, const std::string& special_use = "") {
    sql("INSERT INTO folders(id, account_id, path, special_use) VALUES('f-" + path + "', '" + kAccount +
        "', '" + path + "', '" + special_use + "')");
  }
};

TEST_F(SnoozeCommands, SnoozeMovesOnTheServerAndUnsnoozeBringsItBack) {
  const std::string id = id_of("nap");
  json reply = client->result("snooze_message", json{{"message_id", id}, {"due_at_ms", kDue}, {"preset", "tomorrow"}});
  ASSERT_EQ(reply["message_id"], id);
  EXPECT_NE(reply.value("queued_op", ""), "");  // the move queued for the server
  json record = reply["record"];
  EXPECT_GT(record["created_at_ms"].get<int64_t>(), 0);
  record.erase("created_at_ms");
  EXPECT_EQ(record, (json{{"message_id", id},
                          {"account_id", kAccount},
                          {"stable_id", "<nap@example.org>"},
                          {"from_folder", "INBOX"},
                          {"snoozed_folder", "Snoozed"},
                          {"preset", "tomorrow"},
                          {"due_at_ms", kDue},
                          {"subject", "nap"},
                          {"message_date_ms", 0},
                          {"status", ""},
                          {"dead_reason", ""},
                          {"dead_at_ms", 0}}));
  EXPECT_EQ(changed_folders(), (std::vector<std::string>{"INBOX", "Snoozed"}));
  EXPECT_EQ(client->result("get_message", json{{"message_id", id}})["folder"], "Snoozed");
  ASSERT_TRUE(server_lists("Snoozed", "nap"));
  EXPECT_EQ(server_subjects("INBOX"), "awake");
  json listed = client->result("snooze_list", args())["snoozes"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], reply["record"]);

  // Again, by Message-ID: nothing moves, the record takes the new time.
  json again = client->result("snooze_message",
                              args({{"header_message_id", "<nap@example.org>"}, {"due_at_ms", kDue + 1}}));
  EXPECT_EQ(again["message_id"], id);
  EXPECT_EQ(again["record"]["preset"], "agent");
  // It still came from the inbox, and is snoozed since the first time.
  EXPECT_EQ(again["record"]["from_folder"], "INBOX");
  EXPECT_EQ(again["record"]["created_at_ms"], reply["record"]["created_at_ms"]);
  EXPECT_EQ(again["queued_op"], "");
  EXPECT_EQ(changed_folders(), std::vector<std::string>{});
  EXPECT_EQ(queued_moves(), "0");
  EXPECT_EQ(client->result("snooze_list", args())["snoozes"][0]["due_at_ms"], kDue + 1);

  json unsnoozed = client->result("unsnooze_message", json{{"message_id", id}});
  EXPECT_NE(unsnoozed.value("queued_op", ""), "");
  unsnoozed.erase("queued_op");
  EXPECT_EQ(unsnoozed, (json{{"message_id", id}, {"had_record", true}}));
  EXPECT_EQ(changed_folders(), (std::vector<std::string>{"Snoozed", "INBOX"}));
  ASSERT_TRUE(server_lists("INBOX", "awake\nnap"));
  EXPECT_EQ(server_subjects("Snoozed"), "");
  EXPECT_EQ(client->result("snooze_list", args())["snoozes"], json::array());

  // Already in the inbox and without a record: nothing to do.
  EXPECT_EQ(client->result("unsnooze_message", json{{"message_id", id}}),
            (json{{"message_id", id}, {"had_record", false}, {"queued_op", ""}}));
  EXPECT_EQ(queued_moves(), "0");
  EXPECT_EQ(changed_folders(), std::vector<std::string>{});
}

TEST_F(SnoozeCommands, UnsnoozeFindsARecordByItsStableIdAndWorksInTheInbox) {
  const std::string id = id_of("awake");
  client->result("snooze_put", json{{"message_id", "msg-elsewhere"}, {"stable_id", "<awake@example.org>"}, {"due_at_ms", 5}});
  EXPECT_EQ(client->result("unsnooze_message", json{{"message_id", id}}),
            (json{{"message_id", id}, {"had_record", true}, {"queued_op", ""}}));
  EXPECT_EQ(client->result("snooze_list")["snoozes"], json::array());
  EXPECT_EQ(queued_moves(), "0");
}

TEST_F(SnoozeCommands, TheSnoozeFolderIsFoundByRoleOrByItsLastName) {
  const std::string id = id_of("awake");
  const std::string uid = sql_text("SELECT uid FROM messages WHERE id='" + id + "'");
  auto snoozed_into = [&]() -> std::string {
    json reply = client->call("snooze_message", json{{"message_id", id}, {"due_at_ms", kDue}});
    if (reply["ok"] != true) return reply["error"]["message"];
    std::string folder = reply["result"]["record"]["snoozed_folder"];
    // Back to the inbox for the next case, server work dropped, under the
    // UID that work would have given it back.
    client->result("unsnooze_message", json{{"message_id", id}});
    sql("DELETE FROM op_queue");
    sql("UPDATE messages SET uid=" + uid + ", origin='server' WHERE id='" + id + "'");
    return folder;
  };
  sql("DELETE FROM folders WHERE path='Snoozed'");
  add_folder("INBOX.Snoozed");  // "." is no separator here
  EXPECT_EQ(snoozed_into(), "no_snoozed_folder");
  add_folder("Later/\xE7\xA8\x8D\xE5\x90\x8E\xE5\xA4\x84\xE7\x90\x86");  // 稍后处理
  EXPECT_EQ(snoozed_into(), "Later/\xE7\xA8\x8D\xE5\x90\x8E\xE5\xA4\x84\xE7\x90\x86");
  add_folder("Snoozed");
  add_folder("Deferred", "\\\\Snoozed");  // earlier in path order than "Later/..." and "Snoozed"
  EXPECT_EQ(snoozed_into(), "Deferred");
  // A role wins over a name also when the name comes first in path order.
  sql("DELETE FROM folders WHERE path='Deferred'");
  add_folder("Zzz", "\\\\Snoozed");
  EXPECT_EQ(snoozed_into(), "Zzz");
}

TEST_F(SnoozeCommands, UnsnoozeReturnsToTheInboxNotToAFolderOnlyNamedSo) {
  const std::string id = id_of("nap");
  add_folder("Archive/Inbox");  // before "INBOX" in path order
  client->result("snooze_message", json{{"message_id", id}, {"due_at_ms", kDue}});
  client->result("unsnooze_message", json{{"message_id", id}});
  EXPECT_EQ(client->result("get_message", json{{"message_id", id}})["folder"], "INBOX");
}

TEST_F(SnoozeCommands, AnotherAccountsRecordOfTheSameMailIsLeftAlone) {
  const std::string id = id_of("awake");
  const json theirs{{"message_id", "msg-theirs"}, {"account_id", "acc-other"}, {"stable_id", "<awake@example.org>"},
                    {"due_at_ms", 5}};
  client->result("snooze_put", theirs);
  EXPECT_EQ(client->result("unsnooze_message", json{{"message_id", id}}),
            (json{{"message_id", id}, {"had_record", false}, {"queued_op", ""}}));
  ASSERT_EQ(client->result("snooze_list", json{{"account_id", "acc-other"}})["snoozes"].size(), 1u);

  // Beside it, this account's own record is found and removed.
  client->result("snooze_put", json{{"message_id", "msg-mine"}, {"account_id", kAccount},
                                    {"stable_id", "<awake@example.org>"}, {"due_at_ms", 6}});
  EXPECT_EQ(client->result("unsnooze_message", json{{"message_id", id}}),
            (json{{"message_id", id}, {"had_record", true}, {"queued_op", ""}}));
  EXPECT_EQ(client->result("snooze_list", args())["snoozes"], json::array());
  EXPECT_EQ(client->result("snooze_list", json{{"account_id", "acc-other"}})["snoozes"].size(), 1u);
}

TEST_F(SnoozeCommands, Refusals) {
  auto refused = [](const std::string& category, const std::string& message) {
    return json{{"category", category}, {"message", message}, {"retryable", false}, {"owner", ""}};
  };
  const std::string id = id_of("nap");
  EXPECT_EQ(refusal_of("snooze_message", json{{"message_id", "msg-none"}, {"due_at_ms", kDue}}),
            refused("local", "message not found"));
  EXPECT_EQ(refusal_of("unsnooze_message", json{{"header_message_id", "<nap@example.org>"}}),
            refused("local", "message not found"));
  // The due time is checked before any folder is looked for.
  sql("DELETE FROM folders WHERE path='Snoozed'");
  EXPECT_EQ(refusal_of("snooze_message", json{{"message_id", id}}), refused("protocol", "due_at_ms required"));
  EXPECT_EQ(refusal_of("snooze_message", json{{"message_id", id}, {"due_at_ms", 0}}),
            refused("protocol", "due_at_ms required"));
  EXPECT_EQ(refusal_of("snooze_message", json{{"message_id", id}, {"due_at_ms", -5}}),
            refused("protocol", "due_at_ms required"));
  EXPECT_EQ(refusal_of("snooze_message", json{{"message_id", id}, {"due_at_ms", "soon"}}),
            refused("protocol", "due_at_ms must be an integer"));
  EXPECT_EQ(refusal_of("snooze_message", json{{"message_id", id}, {"due_at_ms", kDue}}),
            refused("local", "no_snoozed_folder"));
  add_folder("Snoozed");

  // A copy only this store holds, whose move reached no server.
  sql("UPDATE messages SET uid=0, origin='moved', message_id='<local@example.org>' WHERE id='" + id +
      "'");
  EXPECT_EQ(refusal_of("snooze_message", json{{"message_id", id}, {"due_at_ms", kDue}}),
            refused("local", "local placeholder has no server copy; snooze not queued"));
  sql("UPDATE messages SET folder_path='Snoozed' WHERE id='" + id + "'");
  EXPECT_EQ(refusal_of("unsnooze_message", json{{"message_id", id}}),
            refused("local", "local placeholder has no server copy; unsnooze not queued"));
  sql("UPDATE folders SET path='Mail', special_use='' WHERE path='INBOX'");
  EXPECT_EQ(refusal_of("unsnooze_message", json{{"message_id", id}}), refused("local", "no_inbox_folder"));
  EXPECT_EQ(queued_moves(), "0");
  EXPECT_EQ(client->result("snooze_list")["snoozes"], json::array());
}

// The move and the record are stored together: when the store refuses the
// record, the message stays where it was and no move is queued.
TEST_F(SnoozeCommands, ARecordTheStoreRefusesLeavesTheMessageWhereItWas) {
  const std::string id = id_of("nap");
  const json failed{{"category", "local"}, {"message", "snooze record write failed"},
                    {"retryable", true}, {"owner", ""}};
  sql("CREATE TRIGGER no_records BEFORE INSERT ON snoozes BEGIN SELECT RAISE(ABORT, 'full'); END;");
  EXPECT_EQ(refusal_of("snooze_message", json{{"message_id", id}, {"due_at_ms", kDue}}), failed);
  EXPECT_EQ(client->result("get_message", json{{"message_id", id}})["folder"], "INBOX");
  EXPECT_EQ(queued_moves(), "0");

  sql("DROP TRIGGER no_records");
  client->result("snooze_message", json{{"message_id", id}, {"due_at_ms", kDue}});
  sql("CREATE TRIGGER kept_records BEFORE DELETE ON snoozes BEGIN SELECT RAISE(ABORT, 'busy'); END;");
  EXPECT_EQ(refusal_of("unsnooze_message", json{{"message_id", id}}), failed);
  EXPECT_EQ(client->result("get_message", json{{"message_id", id}})["folder"], "Snoozed");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue WHERE payload_json LIKE '%\"dest_folder\":\"INBOX\"%'"),
            "0");
  EXPECT_EQ(refusal_of("snooze_remove", json{{"key", id}}), failed);
  EXPECT_EQ(client->result("snooze_list", args())["snoozes"].size(), 1u);
}

// Another client moves one snoozed message from the snooze folder to
// Archive and expunges the other. The next sync ends both snoozes with
// their rows: no record is left to unsnooze, which would find no message,
// or pull the archived one back into the Inbox.
TEST_F(SnoozeCommands, ASnoozeEndsWhereAnotherClientTookItsMessage) {
  for (const char* subject : {"nap", "awake"})
    client->result("snooze_message", json{{"message_id", id_of(subject)}, {"due_at_ms", kDue}});
  ASSERT_TRUE(server_lists("Snoozed", "awake\nnap"));
  for (int i = 0; i < 600 && queued_moves() != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(queued_moves(), "0");
  sync();
  ASSERT_EQ(client->result("snooze_list", args())["snoozes"].size(), 2u);

  server_python("M.select('Snoozed')\n"
                "typ, d = M.uid('SEARCH', None, 'SUBJECT', 'nap')\n"
                "M.uid('MOVE', d[0], 'Archive')\n"
                "typ, d = M.uid('SEARCH', None, 'SUBJECT', 'awake')\n"
                "M.uid('STORE', d[0], '+FLAGS', '(\\\\Deleted)')\n"
                "M.expunge()");
  sync();
  EXPECT_EQ(client->result("snooze_list", args())["snoozes"], json::array());
  EXPECT_EQ(sql("SELECT subject || ' ' || folder_path FROM messages ORDER BY subject"),
            std::vector<std::string>{"nap Archive"});
  EXPECT_EQ(server_subjects("Archive"), "nap");
  EXPECT_EQ(server_subjects("INBOX"), "");
}

TEST_F(SnoozeCommands, RecordsKeptDirectly) {
  EXPECT_EQ(client->result("snooze_put", json{{"message_id", "m1"}}), (json{{"message_id", "m1"}}));
  json full{{"message_id", "m2"},      {"account_id", kAccount}, {"stable_id", "<s@x>"},
            {"from_folder", "INBOX"},  {"snoozed_folder", "Snoozed"}, {"preset", "later"},
            {"due_at_ms", 1},          {"created_at_ms", 2},      {"subject", "hi"},
            {"message_date_ms", 3},    {"status", "dead"},        {"dead_reason", "gone"},
            {"dead_at_ms", 4}};
  client->result("snooze_put", full);
  json bare = full;
  for (auto& [key, value] : bare.items()) value = value.is_string() ? json("") : json(0);
  bare["message_id"] = "m1";
  EXPECT_EQ(client->result("snooze_list")["snoozes"], (json{bare, full}));  // earliest due first
  EXPECT_EQ(client->result("snooze_list", args())["snoozes"], (json{full}));

  EXPECT_EQ(refusal_of("snooze_put", json{{"stable_id", "x"}}),
            (json{{"category", "protocol"}, {"message", "record.message_id required"}, {"retryable", false}, {"owner", ""}}));
  EXPECT_EQ(refusal_of("snooze_put", json{{"message_id", "m3"}, {"due_at_ms", "1"}}),
            (json{{"category", "protocol"}, {"message", "due_at_ms must be an integer"}, {"retryable", false}, {"owner", ""}}));
  EXPECT_EQ(client->result("snooze_remove", json{{"key", "<s@x>"}}), (json{{"removed", true}}));
  EXPECT_EQ(client->result("snooze_remove", json{{"key", "<s@x>"}}), (json{{"removed", false}}));
  EXPECT_EQ(client->result("snooze_list")["snoozes"], (json{bare}));
}

}  // namespace
}  // namespace orvane
