// Moves and permanent deletes across kill -9. The engine reaches Dovecot
// through a relay that hides MOVE (so a move is a copy and a removal) and
// kills the engine the moment the server has answered a chosen command,
// before the engine reads the answer: the server did the work, the engine
// never learnt it. Which answer, round after round, is drawn from a fixed
// seed, and the engine works its queue in a fixed order, so a failure
// repeats. In the end the server must hold every change exactly once, and
// the store each message once, where the server has it and under its UID.

#include <signal.h>

#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "commands/tests/mail_daemon.h"
#include "peers/imap_relay.h"

namespace orvane {
namespace {

constexpr int kMessages = 32;
constexpr int kPerRound = 4;  // commands given between two kills
constexpr int kMinKills = 12;
// Kill points: the n-th tagged answer of the server after the engine's
// start, n drawn from 1 to this (an item takes about a dozen commands).
constexpr int kLatestKill = 40;

// What happens to message i, and the folder it ends in ("" when deleted).
enum class Change { move_to_archive, delete_for_good, move_to_trash, none };
Change change_of(int i) { return static_cast<Change>(i % 4); }
std::string final_folder(int i) {
  switch (change_of(i)) {
    case Change::move_to_archive: return "Archive";
    case Change::delete_for_good: return "";
    case Change::move_to_trash: return "Trash";
    case Change::none: return "INBOX";
  }
  return "";
}

std::string subject_of(int i) { return "m" + std::to_string(100 + i); }
std::string message_id_of(int i) { return "<" + subject_of(i) + "@crash>"; }

class OrganizeCrash : public MailDaemonTest {
 protected:
  // Kills the engine when the server's answers_left-th tagged answer from
  // now arrives, and holds that answer back.
  void arm(int answers_left) {
    left = answers_left;
    victim = daemon->pid();
  }
  bool on_server_line(const std::string& line) {
    static const std::regex tagged("[A-Za-z0-9]+ (OK|NO|BAD)( .*)?");
    if (victim == 0 || !std::regex_match(line, tagged) || --left > 0) return false;
    const pid_t pid = victim.exchange(0);
    if (pid <= 0) return false;
    kill(pid, SIGKILL);
    return true;
  }

  // Kills the engine (if the armed answer did not do so within 3 s) and
  // starts it again on the same files, with the relay holding the server
  // back until the next round's commands are given.
  void restart_held() {
    for (int i = 0; i < 300 && victim != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    victim = 0;
    client.reset();
    daemon->stop();
    relay.hold();
    ASSERT_TRUE(daemon->start());
    client = std::make_unique<EngineClient>(*daemon, /*subscribe=*/true);
  }

  void give_command(int i) {
    const std::string id =
        sql_text("SELECT id FROM messages WHERE message_id='" + message_id_of(i) + "'");
    ASSERT_FALSE(id.empty()) << subject_of(i);
    switch (change_of(i)) {
      case Change::move_to_archive:
        client->result("move_message", json{{"message_id", id}, {"dest_folder", "Archive"}});
        break;
      case Change::delete_for_good:
        client->result("delete_message", json{{"message_id", id}, {"permanent", true}});
        break;
      case Change::move_to_trash:
        client->result("delete_message", json{{"message_id", id}});
        break;
      case Change::none:
        break;
    }
  }

  // Waits until the queue is empty; false (with what is left) when an item
  // failed, waits for a later retry or the queue does not empty in time.
  bool queue_drained() {
    for (int i = 0; i < 600; ++i) {
      const std::vector<std::string> left_items =
          sql("SELECT kind || ' ' || status || ' ' || attempts || ' ' || last_error FROM op_queue");
      if (left_items.empty()) return true;
      if (sql_text("SELECT COUNT(*) FROM op_queue WHERE attempts>0 OR status='failed'") != "0") {
        for (const std::string& item : left_items) ADD_FAILURE() << "queue item: " << item;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the queue did not drain";
    return false;
  }

  // "folder message-id uid" of every message on the server (in the folders
  // the test uses) and in the store.
  std::multiset<std::string> server_messages() {
    const std::string out = server_python(
        "for folder in ('INBOX', 'Archive', 'Trash'):\n"
        "    M.select(folder, readonly=True)\n"
        "    typ, d = M.uid('FETCH', '1:*', '(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])')\n"
        "    for part in d:\n"
        "        if isinstance(part, tuple):\n"
        "            uid = part[0].split(b'UID ')[1].split()[0].decode()\n"
        "            mid = part[1].decode().split(':', 1)[1].strip()\n"
        "            print(folder, mid, uid)");
    std::multiset<std::string> lines;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.insert(line);
    return lines;
  }
  std::multiset<std::string> stored_messages() {
    std::vector<std::string> rows =
        sql("SELECT folder_path || ' ' || message_id || ' ' || uid FROM messages");
    return {rows.begin(), rows.end()};
  }

  std::atomic<pid_t> victim{0};  // the engine to kill; 0 when not armed
  std::atomic<int> left{0};
  ImapRelay relay{{.answer = ImapRelay::answer_without_move(),
                   .drop = [this](const std::string& line) { return on_server_line(line); }}};
};

TEST_F(OrganizeCrash, QueuedMovesAndDeletesLandOnceAcrossKills) {
  for (int i = 0; i < kMessages; ++i)
    mailbox->append("INBOX", plain_message(subject_of(i), message_id_of(i)));
  start(true, relay.port());
  sync();

  std::mt19937 rng(20250305);
  std::uniform_int_distribution<int> kill_at(1, kLatestKill);
  int given = 0;
  auto give_round = [&] {
    for (int n = 0; n < kPerRound && given < kMessages; ++n) give_command(given++);
  };
  // Each round: the engine has just started, and the pass it runs at once
  // has taken what was queued before and waits for the server; the round's
  // commands are queued for the next start, then the server is let through
  // and the engine killed at the drawn answer.
  give_round();
  restart_held();
  int kills = 0;
  for (; given < kMessages || kills < kMinKills; ++kills) {
    give_round();
    arm(kill_at(rng));
    relay.release();
    restart_held();
  }
  relay.release();
  ASSERT_TRUE(queue_drained());
  sync();

  std::multiset<std::string> server = server_messages();
  std::multiset<std::string> expected;  // folder and Message-ID, once each
  for (int i = 0; i < kMessages; ++i)
    if (!final_folder(i).empty()) expected.insert(final_folder(i) + " " + message_id_of(i));
  std::multiset<std::string> found;
  for (const std::string& line : server) found.insert(line.substr(0, line.rfind(' ')));
  EXPECT_EQ(found, expected);
  EXPECT_EQ(stored_messages(), server);
}

}  // namespace
}  // namespace orvane
