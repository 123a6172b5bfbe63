// The folder commands through the engine's socket against Dovecot: the
// store changes at once, the queue worker carries the change to the
// server, and a change the server refuses is undone with folder_op_failed.

#include <atomic>
#include <map>

#include "commands/tests/mail_daemon.h"
#include "peers/imap_relay.h"

namespace orvane {
namespace {

class FolderCommands : public MailDaemonTest {
 protected:
  // Waits for the queue item's final event; its data.
  json settled(const std::string& queue_id) {
    std::optional<json> e = client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == queue_id;
    });
    EXPECT_TRUE(e) << "queue item " << queue_id << " was not worked";
    return e ? (*e)["data"] : json();
  }
  json failed_op() {
    std::optional<json> e = client->wait_event("folder_op_failed", 20000);
    EXPECT_TRUE(e) << "no folder_op_failed";
    return e ? (*e)["data"] : json();
  }
  std::string server_folders() {
    return server_python("typ, data = M.list()\n"
                         "print('\\n'.join(sorted(l.decode().split(' \"/\" ')[1].strip('\"') "
                         "for l in data)))");
  }
  std::vector<std::string> local_folders() {
    std::vector<std::string> out;
    const json listed = client->result("list_folders", args());
    for (const json& f : listed["folders"]) out.push_back(f["path"]);
    return out;
  }
  static bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  }
  // The account's folder as list_folders shows it; null when not listed.
  json folder(const std::string& path) {
    const json listed = client->result("list_folders", args());
    for (const json& f : listed["folders"])
      if (f["path"] == path) return f;
    return nullptr;
  }
};

TEST_F(FolderCommands, CreateRenameWithChildrenAndDeleteReachTheServer) {
  start();
  sync();
  json created = client->result("create_folder", args({{"path", "Projects"}}));
  EXPECT_EQ(created["folder"]["path"], "Projects");
  EXPECT_EQ(created["folder"]["uidvalidity"], 0);
  EXPECT_TRUE(has(local_folders(), "Projects"));
  EXPECT_EQ(settled(created["queued_op"])["status"], "done");
  json child = client->result("create_folder", args({{"folder", "Projects/2024"}, {"path", "X"}}));
  EXPECT_EQ(child["folder"]["path"], "Projects/2024");
  EXPECT_EQ(settled(child["queued_op"])["status"], "done");

  json renamed = client->result("rename_folder",
                                args({{"folder", "Projects"}, {"new_folder", "Work"}}));
  EXPECT_EQ(renamed["folder"]["path"], "Work");
  EXPECT_EQ(renamed["old_folder"], "Projects");
  std::vector<std::string> local = local_folders();
  EXPECT_TRUE(has(local, "Work/2024"));
  EXPECT_FALSE(has(local, "Projects"));
  EXPECT_EQ(sql_text("SELECT payload_json FROM op_queue WHERE id='" +
                     renamed["queued_op"].get<std::string>() + "'"),
            R"({"new_path":"Work","old_path":"Projects"})");
  EXPECT_EQ(settled(renamed["queued_op"])["status"], "done");
  std::string on_server = server_folders();
  EXPECT_NE(on_server.find("Work/2024"), std::string::npos) << on_server;
  EXPECT_EQ(on_server.find("Projects"), std::string::npos) << on_server;

  json deleted = client->result("delete_folder", args({{"folder", "Work/2024"}}));
  EXPECT_EQ(deleted["deleted"], "Work/2024");
  EXPECT_EQ(settled(deleted["queued_op"])["status"], "done");
  EXPECT_EQ(server_folders().find("Work/2024"), std::string::npos);
  EXPECT_FALSE(has(local_folders(), "Work/2024"));
}

// A sync that lists the folder between its delete here and the server's
// DELETE brings it back with the server's messages; once the server has
// deleted it, that copy goes as well, or it would stay for good.
TEST_F(FolderCommands, AFolderASyncBroughtBackGoesWithTheServersDelete) {
  mailbox->create("Old");
  mailbox->append("Old", plain_message("old one", "<old@x>"));
  start();
  sync();
  ASSERT_EQ(sql_text("SELECT count(*) FROM messages WHERE folder_path='Old'"), "1");
  // The delete's queue item, held so that no pass works it before the retry.
  sql("INSERT INTO op_queue(id,account_id,kind,payload_json,status) VALUES('op-back','" +
      std::string(kAccount) + "','delete_folder','{\"folder\":\"Old\"}','held')");
  EXPECT_EQ(retry_settled(*client, "op-back").value("status", ""),
            "done");
  EXPECT_EQ(server_folders().find("Old"), std::string::npos);
  EXPECT_FALSE(has(local_folders(), "Old"));
  EXPECT_EQ(sql_text("SELECT count(*) FROM messages WHERE folder_path='Old'"), "0");
  EXPECT_EQ(client->result("search", args({{"query", "old"}}))["total"], 0);
}

// The server refuses: the item fails at once and the local change is
// taken back.
TEST_F(FolderCommands, RefusedChangesAreUndoneAndReported) {
  mailbox->create("Taken");  // on the server, not yet known here
  start();
  json created = client->result("create_folder", args({{"folder", "Taken"}}));
  EXPECT_EQ(settled(created["queued_op"]), (json{{"queue_id", created["queued_op"]},
                                                 {"status", "failed"}}));
  json failed = failed_op();
  // The server is named and quoted (its text ends with its timing).
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with(
      "CREATE failed (127.0.0.1 answered: Mailbox already exists"))
      << failed;
  failed.erase("error");
  EXPECT_EQ(failed, (json{{"account_id", kAccount}, {"folder", "Taken"}, {"kind", "create_folder"}}));
  EXPECT_FALSE(has(local_folders(), "Taken"));

  // Known here, unknown to the server.
  sql("INSERT INTO folders(id,account_id,path) VALUES('fld-x','" + std::string(kAccount) +
      "','LocalOnly')");
  json renamed = client->result("rename_folder",
                                args({{"old_path", "LocalOnly"}, {"new_path", "Elsewhere"}}));
  EXPECT_EQ(settled(renamed["queued_op"])["status"], "failed");
  std::optional<json> back = client->wait_event("folder_changed", 5000, [](const json& d) {
    return d.contains("old_folder");
  });
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["data"], (json{{"account_id", kAccount},
                                   {"folder", "LocalOnly"},
                                   {"old_folder", "Elsewhere"}}));
  EXPECT_EQ(failed_op()["kind"], "rename_folder");
  std::vector<std::string> local = local_folders();
  EXPECT_TRUE(has(local, "LocalOnly"));
  EXPECT_FALSE(has(local, "Elsewhere"));
}

// A server drops a new name's trailing delimiter; the folder made here
// takes the same name, so the next sync finds it rather than a second one.
TEST_F(FolderCommands, ATrailingDelimiterIsDroppedAsTheServerDropsIt) {
  start();
  sync();
  json created = client->result("create_folder", args({{"folder", "trail/"}}));
  EXPECT_EQ(created["folder"]["path"], "trail");
  EXPECT_EQ(settled(created["queued_op"])["status"], "done");
  json renamed =
      client->result("rename_folder", args({{"folder", "trail"}, {"new_folder", "path//"}}));
  EXPECT_EQ(renamed["folder"]["path"], "path");
  EXPECT_EQ(settled(renamed["queued_op"])["status"], "done");
  sync();
  std::vector<std::string> local = local_folders();
  EXPECT_TRUE(has(local, "path"));
  for (const char* other : {"trail", "trail/", "path/"}) EXPECT_FALSE(has(local, other)) << other;
  EXPECT_NE(("\n" + server_folders() + "\n").find("\npath\n"), std::string::npos)
      << server_folders();
}

TEST_F(FolderCommands, NamesAndProtectedFoldersAreRefused) {
  start();
  sync();
  struct Case {
    const char* cmd;
    json a;
    json error;
  };
  auto err = [](const char* category, const std::string& message, const std::string& owner) {
    return json{{"category", category}, {"message", message}, {"retryable", false},
                {"owner", owner}};
  };
  const std::string acc = kAccount;
  const Case cases[] = {
      {"create_folder", args({{"folder", ""}}), err("protocol", "folder path is required", acc)},
      {"create_folder", args(json::object()), err("protocol", "folder path is required", acc)},
      {"create_folder", args({{"folder", "New\n"}}), err("protocol", "folder path is required", acc)},
      {"create_folder", args({{"folder", "/"}}), err("protocol", "folder path is required", acc)},
      {"delete_folder", args({{"folder", "Old\r"}}), err("protocol", "folder path is required", acc)},
      {"create_folder", args({{"path", "Tab\there"}}),
       err("protocol", "path must not contain a control character", acc)},
      {"create_folder", args({{"folder", 7}}), err("protocol", "folder must be a string", acc)},
      {"create_folder", args({{"folder", "Caf\xc3\xa9"}}),
       err("protocol", "folder path is not valid IMAP modified UTF-7: Caf\xc3\xa9", "Caf\xc3\xa9")},
      {"create_folder", args({{"folder", "Archive"}}), err("local", "folder already exists: Archive", "Archive")},
      {"create_folder", json{{"account_id", "acc-none"}, {"folder", "A"}},
       err("local", "account not found", "acc-none")},
      {"rename_folder", args({{"folder", "Archive"}, {"new_folder", "A\x01"}}),
       err("protocol", "new_folder must not contain a control character", acc)},
      {"rename_folder", args({{"folder", "Archive"}}),
       err("protocol", "folder and new_folder are required", acc)},
      {"rename_folder", args({{"folder", "Archive\n"}, {"new_folder", "Mine"}}),
       err("protocol", "folder and new_folder are required", acc)},
      {"rename_folder", args({{"folder", "inBox"}, {"new_folder", "Mine"}}),
       err("local", "special-use folder cannot be renamed: inBox", "inBox")},
      {"rename_folder", args({{"folder", "Sent"}, {"new_folder", "Mine"}}),
       err("local", "special-use folder cannot be renamed: Sent", "Sent")},
      {"rename_folder", args({{"folder", "Junk"}, {"new_folder", "Mine"}}),
       err("local", "special-use folder cannot be renamed: Junk", "Junk")},
      {"rename_folder", args({{"folder", "Nope"}, {"new_folder", "Mine"}}),
       err("local", "folder not found: Nope", "Nope")},
      {"delete_folder", args({{"folder", "Junk"}}),
       err("local", "special-use folder cannot be deleted: Junk", "Junk")},
      {"delete_folder", args({{"folder", "Trash"}}),
       err("local", "special-use folder cannot be deleted: Trash", "Trash")},
      {"delete_folder", args({{"path", "Nope"}}), err("local", "folder not found: Nope", "Nope")},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.cmd, c.a), c.error) << c.cmd << " " << c.a;
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");
  EXPECT_EQ(client->result("list_folders", json{{"account_id", "acc-none"}}),
            (json{{"folders", json::array()}}));
}

// Without a credential the worker fails the item at once with a
// send_result, and the folder created here is taken away again.
// Another client renames one folder and deletes another. After the next
// folder list the old name is gone with its copies of the server's mail,
// which is listed once, under the new name; the deleted folder's server
// copies are gone from listings and search. What the server never had (an
// import) and what a change of the user's still has to reach the server
// for stay, in the folder as one of this store alone, where no move of the
// server's mail goes. A folder made here and still on its way to the
// server stays the server's.
TEST_F(FolderCommands, AFolderAnotherClientRenamedOrDeletedIsNoLongerTheServers) {
  mailbox->create("Projects");
  mailbox->append("Projects", plain_message("plan", "<plan@x>"));
  mailbox->append("Projects", plain_message("notes"));
  mailbox->create("Old");
  mailbox->append("Old", plain_message("stale", "<stale@x>"));
  mailbox->append("Old", plain_message("starred", "<starred@x>"));
  std::atomic<bool> down{false};
  ImapRelay relay({.cut = [&](const std::string&) { return down.load(); }});
  start(true, relay.port());
  sync();
  const std::string mine =
      client->result("import_eml", args({{"folder", "Old"}, {"raw", plain_message("mine")}}))["id"];
  // Made while the server cannot be reached: the change and the new folder
  // wait in the queue.
  down = true;
  const std::string starred = id_of("starred");
  const std::string flag_op = client->result(
      "set_flags", json{{"message_id", starred}, {"flagged", true}})["queued_op"];
  const std::string create_op = client->result("create_folder", args({{"folder", "Fresh"}}))["queued_op"];
  for (const std::string& op : {flag_op, create_op})
    EXPECT_EQ(settled(op).value("status", ""), "pending") << op;
  down = false;
  EXPECT_EQ(server_python("print(M.rename('Projects', '\"Projects 2025\"')[0], M.delete('Old')[0])"),
            "OK OK");
  sync();

  EXPECT_EQ(folder("Projects"), nullptr);
  EXPECT_EQ(folder("Projects 2025").value("on_server", false), true);
  EXPECT_EQ(folder("Fresh").value("on_server", false), true);
  const json old = folder("Old");
  EXPECT_EQ(old.value("on_server", true), false) << old;
  EXPECT_EQ(old.value("total", 0), 2) << old;
  EXPECT_EQ(sql("SELECT subject || ' ' || folder_path FROM messages ORDER BY subject"),
            (std::vector<std::string>{"mine Old", "notes Projects 2025", "plan Projects 2025",
                                      "starred Old"}));
  EXPECT_EQ(client->result("search", args({{"query", "stale"}}))["total"], 0);
  EXPECT_EQ(client->result("search", args({{"query", "plan"}}))["total"], 1);

  // No message of the server's goes into a folder the server does not
  // hold; an import still moves in the store.
  const std::string plan = id_of("plan");
  for (const char* gone : {"Old", "Projects"}) {
    EXPECT_EQ(refusal_of("move_message", json{{"message_id", plan}, {"dest_folder", gone}}),
              (json{{"category", "local"},
                    {"message", "destination folder not found"},
                    {"owner", ""},
                    {"retryable", false}}))
        << gone;
  }
  EXPECT_EQ(sql_text("SELECT folder_path FROM messages WHERE id='" + plan + "'"), "Projects 2025");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue WHERE kind='move'"), "0");
  for (const char* dest : {"INBOX", "Old"}) {
    EXPECT_EQ(client->result("move_message", json{{"message_id", mine}, {"dest_folder", dest}}),
              (json{{"message_id", mine}, {"queued_op", ""}}));
  }

  // Once the change is settled the row goes at the next list; the import
  // keeps the folder.
  client->result("queue_drop", json{{"queue_id", flag_op}});
  sync();
  EXPECT_EQ(sql("SELECT subject || ' ' || folder_path FROM messages ORDER BY subject"),
            (std::vector<std::string>{"mine Old", "notes Projects 2025", "plan Projects 2025"}));
  EXPECT_EQ(folder("Old").value("total", 0), 1);
}

// Moves out of two folders, made while the server cannot be reached;
// another client then renames one folder and deletes the other. Given up,
// each moved row goes, as the server holds the message in neither folder
// (under the new name it is a copy of its own, which the sync brought). It
// went back into its old folder, one the store no longer held: there it
// stayed for good, found by search beside the copy under the new name.
TEST_F(FolderCommands, AMoveGivenUpOutOfAFolderAnotherClientRemovedLeavesNoRowBehind) {
  mailbox->create("Proj");
  mailbox->append("Proj", plain_message("kept", "<kept@x>"));
  mailbox->append("Proj", plain_message("moved", "<moved@x>"));
  mailbox->create("Gone");
  mailbox->append("Gone", plain_message("doomed", "<doomed@x>"));
  std::atomic<bool> down{false};
  ImapRelay relay({.cut = [&](const std::string&) { return down.load(); }});
  start(true, relay.port());
  sync();
  down = true;
  std::vector<std::string> ops;
  for (const char* subject : {"moved", "doomed"}) {
    ops.push_back(client->result("move_message", json{{"message_id", id_of(subject)},
                                                      {"dest_folder", "INBOX"}})["queued_op"]);
    EXPECT_EQ(settled(ops.back()).value("status", ""), "pending") << subject;
  }
  down = false;
  EXPECT_EQ(server_python("print(M.rename('Proj', 'Proj2')[0], M.delete('Gone')[0])"), "OK OK");
  sync();
  // The next failure of each is its last.
  sql("UPDATE op_queue SET attempts=4, next_retry=0");
  // Each is given up, and its row taken back, before its folder_op_failed.
  for (size_t i = 0; i < ops.size(); ++i) {
    std::optional<json> e = client->wait_event("folder_op_failed", 30000);
    ASSERT_TRUE(e) << "no folder_op_failed";
    EXPECT_EQ((*e)["data"].value("kind", ""), "move");
  }
  for (const std::string& op : ops)
    EXPECT_EQ(sql_text("SELECT status FROM op_queue WHERE id='" + op + "'"), "failed");

  EXPECT_EQ(sql("SELECT subject || ' ' || folder_path FROM messages ORDER BY subject"),
            (std::vector<std::string>{"kept Proj2", "moved Proj2"}));
  EXPECT_EQ(client->result("search", args({{"query", "moved"}}))["total"], 1);
  for (const char* gone : {"Proj", "Gone"})
    EXPECT_EQ(client->result("list_messages", args({{"folder", gone}}))["total"], 0) << gone;
  sync();
  EXPECT_EQ(sql("SELECT subject || ' ' || folder_path FROM messages ORDER BY subject"),
            (std::vector<std::string>{"kept Proj2", "moved Proj2"}));
  EXPECT_EQ(server_subjects("Proj2"), "kept\nmoved");
}

// Changes of messages made while the server cannot be reached wait for
// their retry: a move out of Old and out of Proj, a flag change in Proj.
// The user then deletes Old and renames Proj with the server back. The
// folder changes wait for the message changes made before them: the
// delete went first and took the message moved out of Old with it, and
// the rename left the move and the flag change naming a folder the server
// no longer had.
TEST_F(FolderCommands, AFolderChangeWaitsForEarlierChangesOfItsMessages) {
  mailbox->create("Old");
  mailbox->append("Old", plain_message("saved", "<saved@x>"));
  mailbox->append("Old", plain_message("dropped", "<dropped@x>"));
  mailbox->create("Proj");
  mailbox->append("Proj", plain_message("keep", "<keep@x>"));
  mailbox->append("Proj", plain_message("flagme", "<flagme@x>"));
  std::atomic<bool> down{false};
  ImapRelay relay({.cut = [&](const std::string&) { return down.load(); }});
  start(true, relay.port());
  sync();
  down = true;
  std::vector<std::string> message_ops;
  for (const char* subject : {"saved", "keep"})
    message_ops.push_back(client->result("move_message", json{{"message_id", id_of(subject)},
                                                              {"dest_folder", "INBOX"}})["queued_op"]);
  message_ops.push_back(
      client->result("set_flags", json{{"message_id", id_of("flagme")}, {"flagged", true}})["queued_op"]);
  for (const std::string& op : message_ops) EXPECT_EQ(settled(op).value("status", ""), "pending");
  down = false;
  const std::string delete_op = client->result("delete_folder", args({{"folder", "Old"}}))["queued_op"];
  const std::string rename_op =
      client->result("rename_folder", args({{"folder", "Proj"}, {"new_folder", "Work"}}))["queued_op"];
  // Passes come every 5 seconds: none takes a folder change meanwhile.
  EXPECT_FALSE(client->wait_event("queue_changed", 8000, [&](const json& d) {
    return d.value("queue_id", "") == delete_op || d.value("queue_id", "") == rename_op;
  }));
  sql("UPDATE op_queue SET next_retry=0");
  for (int waited = 0; sql_text("SELECT COUNT(*) FROM op_queue") != "0" && waited < 30000;
       waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");

  EXPECT_EQ(server_folders().find("Old"), std::string::npos);
  EXPECT_EQ(server_subjects("INBOX"), "keep\nsaved");
  EXPECT_EQ(server_python("M.select('Work', readonly=True)\n"
                          "print(M.uid('SEARCH', None, 'FLAGGED', 'SUBJECT', 'flagme')[1][0] != b'')"),
            "True");
  sync();
  EXPECT_EQ(sql("SELECT subject || ' ' || folder_path || ' ' || flagged FROM messages ORDER BY subject"),
            (std::vector<std::string>{"flagme Work 1", "keep INBOX 0", "saved INBOX 0"}));
}

// Two moves of one message made while the server cannot be reached: to a
// folder, then on to Archive. Another client deletes the folder, and both
// moves are given up before any sync has listed the folders again, their
// last tries reaching the server (k2 through P2) or not (k3 through P3).
// The server holds each message in the Inbox alone, and after the next
// sync so does the store: no row stays in P2 or P3, where the server never
// had the message, to be found by search beside the Inbox's and moved from
// there in vain.
TEST_F(FolderCommands, MovesGivenUpThroughAFolderAnotherClientDeletedLeaveNoGhost) {
  const std::map<std::string, std::string> through{{"k2", "P2"}, {"k3", "P3"}};
  mailbox->append("INBOX", plain_message("k1", "<k1@x>"));
  for (const auto& [subject, folder] : through) {
    mailbox->create(folder);
    mailbox->append("INBOX", plain_message(subject, "<" + subject + "@x>"));
  }
  std::atomic<bool> down{false};
  ImapRelay relay({.cut = [&](const std::string&) { return down.load(); }});
  start(true, relay.port());
  sync();
  down = true;
  std::map<std::string, std::string> ops;  // the moves of each message, as an SQL list
  for (const auto& [subject, folder] : through)
    for (const std::string& dest : {folder, std::string("Archive")}) {
      const std::string op = client->result(
          "move_message", json{{"message_id", id_of(subject)}, {"dest_folder", dest}})["queued_op"];
      // The move on waits for the first to settle, untried.
      if (dest == folder) EXPECT_EQ(settled(op).value("status", ""), "pending") << dest;
      ops[subject] += (ops[subject].empty() ? "'" : ",'") + op + "'";
    }
  EXPECT_EQ(server_python("print(M.delete('P2')[0], M.delete('P3')[0])"), "OK OK");
  // The next failure of each is its last.
  for (const auto& [subject, reached] : {std::pair{"k2", true}, std::pair{"k3", false}}) {
    SCOPED_TRACE(subject);
    down = !reached;
    sql("UPDATE op_queue SET attempts=4, next_retry=0 WHERE id IN (" + ops[subject] + ")");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(failed_op().value("kind", ""), "move");
  }
  // Told by the server that P2 is gone, the give-up put nothing there; not
  // told whether P3 is, it put the row back for the next sync to settle.
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages WHERE folder_path='P2'"), "0");
  down = false;
  sync();

  auto stored = [&] {
    return sql("SELECT subject || ' ' || folder_path FROM messages ORDER BY subject");
  };
  const std::vector<std::string> inbox{"k1 INBOX", "k2 INBOX", "k3 INBOX"};
  EXPECT_EQ(stored(), inbox);
  for (const char* subject : {"k2", "k3"})
    EXPECT_EQ(client->result("search", args({{"query", subject}}))["total"], 1) << subject;
  EXPECT_EQ(folder("P2"), nullptr);
  EXPECT_EQ(folder("P3"), nullptr);
  sync();
  EXPECT_EQ(stored(), inbox);

  const std::string op = client->result(
      "move_message", json{{"message_id", id_of("k2")}, {"dest_folder", "Archive"}})["queued_op"];
  EXPECT_EQ(settled(op).value("status", ""), "done");
  EXPECT_EQ(server_subjects("Archive"), "k2");
  EXPECT_EQ(server_subjects("INBOX"), "k1\nk3");
}

TEST_F(FolderCommands, MissingCredentialFailsTheItemAtOnce) {
  start(/*with_password=*/false);
  json created = client->result("create_folder", args({{"folder", "Later"}}));
  std::optional<json> result = client->wait_event("send_result", 20000);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["data"], (json{{"queue_id", created["queued_op"]},
                                     {"reason", "no credential stored for account"},
                                     {"result", "failed"}}));
  EXPECT_EQ(failed_op()["kind"], "create_folder");
  EXPECT_EQ(sql_text("SELECT status || attempts FROM op_queue"), "failed1");
  EXPECT_FALSE(has(local_folders(), "Later"));
}

}  // namespace
}  // namespace orvane
