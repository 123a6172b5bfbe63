#pragma once
// The seeded mail trial. One engine (the real program, reaching Dovecot
// through a relay) and a second IMAP client share a mailbox; a seed draws
// a run of actions: the user's changes through the engine's socket
// (set_flags, moves, archive, delete, snooze and unsnooze, send, import_eml,
// queue_retry, queue_drop, syncs), the second client's (flags, moves,
// expunges, look-alikes with the headers of a message and another text, new
// mail, folders made, renamed and deleted), and faults (MOVE taken out of
// the server's capabilities, an answer cut after the server acted, kill -9
// at once or at a chosen answer of the server, and a restart). Then the
// faults stop, the queue settles and two full syncs run, and the trial
// checks: no message that no one deleted is gone from the server, each is
// there once (a duplicate where another client moved the message while the
// engine was moving it is counted apart), each is where and as flagged as
// some order of the changes allows (mail_trial_model.h; a flag the second
// client changed while the server was removing the message from that
// folder for the engine may have been lost by the server), the store holds
// the server's messages row for row with their bodies, every send that
// went out was delivered once, and no import was lost. A send whose queue
// item was open when the engine was killed may file its Sent copy again
// after the restart (counted apart): its APPEND may have landed with the
// kill before the engine recorded it, and another client may have removed
// that copy since; the engine cannot tell that from an APPEND that never
// landed, and filing again loses nothing. A failing seed
// prints the command that replays it and the trail of the messages
// concerned.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/mail_daemon.h"
#include "commands/tests/mail_trial_imap.h"
#include "commands/tests/mail_trial_model.h"
#include "peers/imap_relay.h"
#include "store/base/text.h"

namespace orvane::trial {

inline int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The message number a text carries ("trial k12"), or -1.
inline int token_of(const std::string& text) {
  static const std::regex token("trial k([0-9]+)\\b");
  std::smatch m;
  return std::regex_search(text, m, token) ? std::stoi(m[1].str()) : -1;
}

// One message the trial made, known by the number in its text.
struct TrialMessage {
  enum class Kind { server, sent, import } kind = Kind::server;
  std::vector<Change> changes;   // on the server
  // An import, which changes in the store alone.
  std::string folder;
  unsigned flags = 0;
  bool deleted = false;  // deleted, or never known stored: nothing is expected of it
  bool unsure = false;   // a change of it got no reply: where and how it is, no one can say
};

// A change the user asked of the engine, and the queue item that carries it.
struct EngineItem {
  std::string queue_id;  // "" while the reply that named it is lost
  std::string kind;      // the queue item's kind
  std::string row_id;    // the store id the command named
  int k = -1;
  size_t change = 0;     // in the message's changes
};

// A message the user sent.
struct Send {
  int k = -1;
  std::string header_id;  // without angle brackets, as given
  std::string queue_id = "";  // "" while the reply that named it is lost
  int64_t issued = 0;
  size_t change = 0;      // its Sent copy, in the message's changes
  bool said_done = false;  // its reply said the send was done
  // Its Sent copy filed again after a restart, in the message's changes,
  // where the engine was killed while the item was open; 0 for none.
  size_t refiled = 0;
};

// A message row of the store.
struct Row {
  std::string id, folder, origin;
  int64_t uid = 0;
  int k = -1;
  unsigned flags = 0;
};

// What the trial found wrong.
struct Violation {
  std::string what;  // the invariant
  int k = -1;        // the message concerned, or -1
  std::string detail;
};

class MailTrial : public MailDaemonTest {
 protected:
  void TearDown() override {
    if (started != 0) write_trail_file();
    disarm_kill();
    other.reset();
    MailDaemonTest::TearDown();
  }

  // One trial: the seed draws every choice the trial makes.
  void run_trial(uint64_t trial_seed, int actions) {
    seed = trial_seed;
    rng.seed(seed);
    started = now_us();
    ASSERT_NO_FATAL_FAILURE(set_up_mailbox());
    for (int i = 0; i < actions && !HasFatalFailure(); ++i) {
      ensure_engine();
      act();
      take_events();
      if (chance(0.3)) pause(pick(150));
    }
    ASSERT_NO_FATAL_FAILURE(quiesce());
    check_and_report();
  }

  // ---- set-up -------------------------------------------------------

  void set_up_mailbox() {
    other = std::make_unique<OtherClient>(user);
    for (const char* folder : {"Snoozed", "Projects", "Lists"}) ASSERT_TRUE(other->create(folder));
    other_folders = {"Projects", "Lists"};
    for (int i = 0; i < 10; ++i)
      new_server_message(pick_of({"INBOX", "INBOX", "INBOX", "Archive", "Projects", "Lists"}),
                         "first mail");
    ASSERT_NO_FATAL_FAILURE(start(true, relay.port()));
    sql("UPDATE accounts SET smtp_host='127.0.0.1', smtp_tls=0, smtp_port=" +
        std::to_string(peers::port("SMTP_PORT_PLAIN")));
    ASSERT_TRUE(sync_once()) << "the first sync failed";
  }

  std::string message_text(int k, const std::string& header_id) {
    char date[64];
    std::snprintf(date, sizeof date, "Wed, 05 Mar 2025 %02d:%02d:00 +0000", 8 + k / 60, k % 60);
    return "From: Ann <ann@example.org>\r\nTo: " + user + "@example.org\r\nSubject: Trial " +
           std::to_string(k) + "\r\nDate: " + date + "\r\nMessage-ID: " + header_id + "\r\n\r\n" +
           body(k);
  }
  static std::string body(int k) { return "trial k" + std::to_string(k) + "\r\n"; }
  // The text of message k under a header copied from another message: in
  // base64 where the header says so (the engine's sent mail).
  static std::string body_under(const std::string& header, int k) {
    static const std::regex base64("\r\nContent-Transfer-Encoding:[ \t]*base64", std::regex::icase);
    if (!std::regex_search(header, base64)) return body(k);
    return base64_encode("trial k" + std::to_string(k)) + "\r\n";
  }
  std::string header_id_of(int k) {
    return "<trial-" + std::to_string(k) + "." + std::to_string(seed) + "@example.org>";
  }

  // A message the second client appends (new mail, or a look-alike with
  // the header given); its number.
  int new_server_message(const std::string& folder, const std::string& how,
                         const std::string& header = "") {
    const int k = next_k++;
    const unsigned flags = static_cast<unsigned>(pick(8));
    const int64_t start = now_us();
    const std::string raw = header.empty() ? message_text(k, header_id_of(k)) : header + body_under(header, k);
    const uint32_t uid = other->append(folder, raw, flags);
    if (uid == 0) {
      note("second client: append of k" + std::to_string(k) + " to " + folder + " refused", {k});
      --next_k;
      return -1;
    }
    TrialMessage& m = messages[k];
    m.changes.push_back(Change{.kind = Change::Kind::create, .to = folder, .flags = flags,
                               .start = start, .end = now_us(), .label = how});
    note("second client: " + how + " k" + std::to_string(k) + " in " + folder + " uid " +
             std::to_string(uid) + " [" + flag_text(flags) + "]",
         {k});
    return k;
  }

  // ---- randomness -----------------------------------------------------

  int pick(int n) { return n <= 0 ? 0 : static_cast<int>(rng() % static_cast<uint64_t>(n)); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  template <typename T>
  T pick_of(const std::vector<T>& from) {
    return from[static_cast<size_t>(pick(static_cast<int>(from.size())))];
  }
  std::string pick_of(std::initializer_list<const char*> from) {
    return pick_of(std::vector<std::string>(from.begin(), from.end()));
  }

  // ---- the trail ------------------------------------------------------

  struct Step {
    int64_t at = 0;
    std::string text;
    std::set<int> ks;  // the messages it concerns; none: every message
    // Told in the trail's file alone: the engine's commands to the server,
    // the server's answers that name UIDs, the state at the end.
    bool file_only = false;
  };
  void note(const std::string& text, std::set<int> ks = {}) {
    trail.push_back(Step{now_us(), text, std::move(ks)});
  }
  std::string step_text(const Step& s) const {
    char at[32];
    std::snprintf(at, sizeof at, "%8.3f ", (s.at - started) / 1e6);
    return at + s.text;
  }
  // What the relay's threads noted (in relay_notes), into the trail.
  void take_relay_notes() {
    std::lock_guard<std::mutex> lock(fault_mutex);
    for (Step& s : relay_notes) trail.push_back(std::move(s));
    relay_notes.clear();
  }

  // ---- the engine -----------------------------------------------------

  // A command; none when no reply came (the engine was killed meanwhile).
  std::optional<json> ask(const std::string& cmd, const json& args, int timeout_ms = 30000) {
    if (engine_lost) return std::nullopt;
    std::optional<json> reply = client->try_call(cmd, args, timeout_ms);
    take_events();
    if (!reply) {
      note("no reply to " + cmd + ": the engine ended");
      engine_lost = true;
    }
    return reply;
  }
  static bool ok(const std::optional<json>& reply) {
    return reply && reply->value("ok", false) && (*reply)["result"].is_object();
  }
  static std::string refusal(const std::optional<json>& reply) {
    if (!reply) return "no reply";
    return reply->contains("error") ? (*reply)["error"].value("message", "") : reply->dump();
  }

  void take_events() {
    client->drain(2);
    while (std::optional<json> e = client->next_event(0)) record_event(*e);
    take_relay_notes();
  }
  void record_event(const json& e) {
    if (e.value("event", "") != "queue_changed") return;
    const std::string id = e["data"].value("queue_id", "");
    const std::string status = e["data"].value("status", "");
    if (status == "done" && !done_at.count(id)) done_at[id] = now_us();
  }

  // Starts the engine again after it ended or was killed.
  void restart_engine() {
    disarm_kill();
    client.reset();
    daemon->stop();
    take_relay_notes();
    ++restarts;
    engine_lost = false;
    may_file_again();
    launch_engine();
  }
  // A send whose item was open when the engine ended (its reply lost to
  // the kill, or not yet seen done) may file its Sent copy again from now
  // on: the copy it filed may have landed unrecorded, and gone since.
  void may_file_again() {
    const int64_t now = now_us();
    for (Send& s : sends) {
      const bool open = s.queue_id.empty() || (!s.said_done && !done_at.count(s.queue_id));
      if (!open || s.refiled != 0) continue;
      TrialMessage& m = messages[s.k];
      Change again = m.changes[s.change];
      again.certainty = Change::Certainty::maybe;
      again.start = now;
      again.label = "the Sent copy of the send, filed again after a restart";
      m.changes.push_back(again);
      s.refiled = m.changes.size() - 1;
      note("the send of k" + std::to_string(s.k) + " was open at the kill: its Sent copy may be filed again",
           {s.k});
    }
  }
  // The engine runs, or is started again (a kill may not have ended it
  // yet when its connection closed).
  void ensure_engine() {
    if (daemon->running() && !engine_lost) return;
    note("the engine ended; started again");
    restart_engine();
  }
  void disarm_kill() {
    std::lock_guard<std::mutex> lock(fault_mutex);
    victim = 0;
    kill_countdown = 0;
  }

  // A full sync; whether it succeeded.
  bool sync_once() {
    std::optional<json> receipt =
        ask("start_sync", json{{"account_id", kAccount}, {"background", false}});
    if (!ok(receipt)) return false;
    const std::string op_id = (*receipt)["result"].value("op_id", "");
    const int64_t deadline = now_us() + 90'000'000;
    while (now_us() < deadline) {
      std::optional<json> e = client->next_event(static_cast<int>((deadline - now_us()) / 1000));
      if (!e) break;
      record_event(*e);
      if (e->value("event", "") == "sync_finished" && (*e)["data"].value("op_id", "") == op_id) {
        const std::string result = (*e)["data"].value("result", "");
        const json error = (*e)["data"].value("error", json());
        note("sync " + result + (error.is_object() ? ": " + error.value("message", "") : ""));
        return result == "succeeded";
      }
    }
    note("sync: no end seen");
    engine_lost = true;
    return false;
  }

  void pause(int ms) {
    client->drain(ms);
    take_events();
  }

  std::vector<Row> rows() {
    std::vector<Row> out;
    for (const std::string& line :
         sql("SELECT id||char(31)||folder_path||char(31)||uid||char(31)||origin||char(31)||"
             "seen||char(31)||flagged||char(31)||answered||char(31)||body_text "
             "FROM messages WHERE account_id='" + std::string(kAccount) + "'")) {
      std::vector<std::string> f;
      std::stringstream in(line);
      for (std::string field; std::getline(in, field, '\x1f');) f.push_back(field);
      if (f.size() < 7) continue;
      Row r;
      r.id = f[0];
      r.folder = f[1];
      r.uid = std::stoll(f[2]);
      r.origin = f[3];
      r.flags = (f[4] == "1" ? kSeen : 0u) | (f[5] == "1" ? kFlagged : 0u) | (f[6] == "1" ? kAnswered : 0u);
      r.k = f.size() > 7 ? token_of(f[7]) : -1;
      out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> store_folders() {
    return sql("SELECT path FROM folders WHERE account_id='" + std::string(kAccount) +
               "' AND on_server=1");
  }

  // A row that shows message k, drawn among those that do.
  std::optional<Row> row_of(int k) {
    std::vector<Row> found;
    for (const Row& r : rows())
      if (r.k == k) found.push_back(r);
    if (found.empty()) {
      note("user: no row shows k" + std::to_string(k), {k});
      return std::nullopt;
    }
    return pick_of(found);
  }

  // A message the trial made, drawn among all of them.
  int some_message() {
    if (messages.empty()) return -1;
    auto it = messages.begin();
    std::advance(it, pick(static_cast<int>(messages.size())));
    return it->first;
  }

  // ---- the user's changes through the engine ---------------------------

  // The item a reply names, as a change of message k's that the engine
  // carries out at some moment from start on.
  void engine_change(const std::optional<json>& reply, const Row& row, const std::string& kind,
                     Change change, int64_t start) {
    change.by_engine = true;
    change.certainty = Change::Certainty::maybe;
    change.start = start;
    change.end = kForever;
    TrialMessage& m = messages[row.k];
    if (!reply && row.origin == "import") m.unsure = true;
    m.changes.push_back(change);
    EngineItem item{.queue_id = "", .kind = kind, .row_id = row.id, .k = row.k,
                    .change = m.changes.size() - 1};
    if (reply) item.queue_id = (*reply)["result"].value("queued_op", "");
    items.push_back(item);
    note("user: " + change.label + " -> " + (reply ? item.queue_id : "reply lost"), {row.k});
  }

  // Whether the reply says the change stayed in the store alone (an
  // import); the import's record then follows it.
  bool local_only(const std::optional<json>& reply, const Row& row, const std::string& what) {
    if (!reply || (*reply)["result"].value("queued_op", "x") != "") return false;
    note("user: " + what + " (in the store alone)", {row.k});
    return true;
  }

  void user_set_flags() {
    std::optional<Row> row = row_of(some_message());
    if (!row) return;
    unsigned mask = 0;
    while (mask == 0) mask = static_cast<unsigned>(pick(8));
    const unsigned values = static_cast<unsigned>(pick(8)) & mask;
    json args{{"message_id", row->id}};
    for (int i = 0; i < 3; ++i)
      if (mask & (1u << i)) args[kFlagNames[i]] = (values & (1u << i)) != 0;
    const std::string what = "set_flags k" + std::to_string(row->k) + " in " + row->folder + " " +
                             args.dump();
    const int64_t start = now_us();
    std::optional<json> reply = ask("set_flags", args);
    if (reply && !ok(reply)) return note("user: " + what + " refused: " + refusal(reply), {row->k});
    if (local_only(reply, *row, what)) {
      TrialMessage& m = messages[row->k];
      m.flags = (m.flags & ~mask) | values;
      return;
    }
    engine_change(reply, *row, "set_flags",
                  Change{.kind = Change::Kind::flags, .where = row->folder, .mask = mask,
                         .flags = values, .label = what},
                  start);
  }

  // Moves a row to dest with cmd (move_message, snooze_message,
  // unsnooze_message or delete_message to the Trash).
  void user_move(const Row& row, const std::string& cmd, json args, const std::string& dest) {
    args["message_id"] = row.id;
    const std::string what = cmd + " k" + std::to_string(row.k) + " " + row.folder + " -> " + dest;
    const int64_t start = now_us();
    std::optional<json> reply = ask(cmd, args);
    if (reply && !ok(reply)) return note("user: " + what + " refused: " + refusal(reply), {row.k});
    if (local_only(reply, row, what)) {
      messages[row.k].folder = dest;
      return;
    }
    if (reply && cmd == "delete_message" && !(*reply)["result"].contains("moved_to"))
      return engine_change(reply, row, "delete",
                           Change{.kind = Change::Kind::remove, .where = row.folder,
                                  .label = what + ", taken as a delete for good"},
                           start);
    engine_change(reply, row, "move",
                  Change{.kind = Change::Kind::move, .where = row.folder, .to = dest, .label = what},
                  start);
  }

  // The folders a user moves mail to: the server's as the store knows
  // them, but Sent, Drafts and Junk.
  std::vector<std::string> destinations(const std::string& besides) {
    std::vector<std::string> out;
    for (const std::string& f : store_folders())
      if (f != besides && f != "Sent" && f != "Drafts" && f != "Junk") out.push_back(f);
    return out;
  }

  void user_move_message() {
    std::optional<Row> row = row_of(some_message());
    if (!row) return;
    std::vector<std::string> to = destinations(row->folder);
    if (to.empty()) return;
    const std::string dest = pick_of(to);
    user_move(*row, "move_message", json{{"dest_folder", dest}}, dest);
  }
  void user_archive() {
    std::optional<Row> row = row_of(some_message());
    if (!row || row->folder == "Archive") return;
    user_move(*row, "move_message", json{{"dest_folder", "Archive"}}, "Archive");
  }
  void user_snooze() {
    std::optional<Row> row = row_of(some_message());
    if (!row || row->folder == "Snoozed") return;
    const int64_t due = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        3'600'000;
    user_move(*row, "snooze_message", json{{"due_at_ms", due}}, "Snoozed");
  }
  void user_unsnooze() {
    std::vector<Row> snoozed;
    for (const Row& r : rows())
      if (r.folder == "Snoozed" && r.k >= 0) snoozed.push_back(r);
    if (snoozed.empty()) return;
    user_move(pick_of(snoozed), "unsnooze_message", json::object(), "INBOX");
  }

  void user_delete() {
    std::optional<Row> row = row_of(some_message());
    if (!row) return;
    const bool permanent = row->folder == "Trash" || chance(0.3);
    if (!permanent) return user_move(*row, "delete_message", json::object(), "Trash");
    const std::string what = "delete_message k" + std::to_string(row->k) + " in " + row->folder +
                             " for good";
    const int64_t start = now_us();
    std::optional<json> reply =
        ask("delete_message", json{{"message_id", row->id}, {"permanent", true}});
    if (reply && !ok(reply)) return note("user: " + what + " refused: " + refusal(reply), {row->k});
    if (reply && (*reply)["result"].value("deduped", false))
      return note("user: " + what + ": a delete of it was queued already", {row->k});
    if (local_only(reply, *row, what)) {
      messages[row->k].deleted = true;
      return;
    }
    engine_change(reply, *row, "delete",
                  Change{.kind = Change::Kind::remove, .where = row->folder, .label = what}, start);
  }

  void user_send() {
    const int k = next_k++;
    TrialMessage& m = messages[k];
    m.kind = TrialMessage::Kind::sent;
    Send s{.k = k, .header_id = header_id_of(k).substr(1, header_id_of(k).size() - 2),
           .issued = now_us()};
    std::optional<json> reply =
        ask("send", json{{"account_id", kAccount},
                         {"to", json::array({rcpt()})},
                         {"subject", "Sent " + std::to_string(k)},
                         {"body_text", "trial k" + std::to_string(k)},
                         {"message_id", s.header_id}},
            60000);
    if (reply && !ok(reply)) {
      note("user: send k" + std::to_string(k) + " refused: " + refusal(reply), {k});
      return;
    }
    if (reply) {
      s.queue_id = (*reply)["result"].value("queue_id", "");
      s.said_done = (*reply)["result"].value("status", "") == "done";
    }
    m.changes.push_back(Change{.kind = Change::Kind::create, .certainty = Change::Certainty::maybe,
                               .by_engine = true, .to = "Sent",
                               .flags = kSeen, .start = s.issued, .end = kForever,
                               .label = "the Sent copy of the send"});
    s.change = m.changes.size() - 1;
    sends.push_back(s);
    note("user: send k" + std::to_string(k) + " -> " +
             (reply ? s.queue_id + " " + (*reply)["result"].value("status", "") : "reply lost"),
         {k});
  }
  std::string rcpt() const { return "ann+" + user + "@example.org"; }

  void user_import() {
    std::vector<std::string> folders = destinations("");
    if (folders.empty()) return;
    const std::string folder = pick_of(folders);
    const int k = next_k++;
    std::optional<json> reply =
        ask("import_eml", json{{"account_id", kAccount},
                               {"folder", folder},
                               {"raw", message_text(k, header_id_of(k))}});
    TrialMessage& m = messages[k];
    m.kind = TrialMessage::Kind::import;
    m.folder = folder;
    if (!ok(reply)) {
      // Not stored, or its reply lost: the store may hold it or not.
      m.deleted = true;
      note("user: import_eml k" + std::to_string(k) + " into " + folder + ": " + refusal(reply), {k});
      return;
    }
    note("user: import_eml k" + std::to_string(k) + " into " + folder, {k});
  }

  json queue_now() {
    std::optional<json> listed = ask("queue_list", json::object());
    if (!ok(listed)) return json::array();
    json queue = (*listed)["result"].value("queue", json::array());
    adopt_lost_items(queue);
    return queue;
  }
  // Items whose command's reply was lost, found in the queue by what they
  // carry.
  void adopt_lost_items(const json& queue) {
    std::set<std::string> known;
    for (const EngineItem& it : items) known.insert(it.queue_id);
    for (const Send& s : sends) known.insert(s.queue_id);
    for (const json& q : queue) {
      const std::string id = q.value("id", "");
      if (known.count(id)) continue;
      const json payload = q.value("payload", json::object());
      if (q.value("kind", "") == "file_sent_copy")
        for (const Send& s : sends)
          if (payload.value("message_id", "").find(s.header_id) != std::string::npos) copy_items[id] = s.k;
      for (EngineItem& it : items)
        if (it.queue_id.empty() && it.kind == q.value("kind", "") &&
            payload.value("message_id", "") == it.row_id) {
          it.queue_id = id;
          known.insert(id);
          note("the queue holds " + id + " for the " + it.kind + " of k" + std::to_string(it.k),
               {it.k});
          break;
        }
      for (Send& s : sends)
        if (s.queue_id.empty() && q.value("kind", "") == "send" &&
            payload.value("message_id", "").find(s.header_id) != std::string::npos) {
          s.queue_id = id;
          known.insert(id);
          note("the queue holds " + id + " for the send of k" + std::to_string(s.k), {s.k});
        }
    }
  }

  // An item no pass works on, drawn from the queue; null when none.
  json some_item() {
    std::vector<json> idle;
    for (const json& q : queue_now())
      if (q.value("status", "") != "processing") idle.push_back(q);
    return idle.empty() ? json() : pick_of(idle);
  }
  // " (k5)" for an item of message 5, as the trail tells it.
  std::string of_item(const json& q) {
    const std::set<int> ks = messages_of_item(q);
    return ks.empty() ? "" : " (k" + join(ks) + ")";
  }
  std::set<int> messages_of_item(const json& q) {
    const std::string id = q.value("id", "");
    for (const EngineItem& it : items)
      if (it.queue_id == id) return {it.k};
    const json payload = q.value("payload", json::object());
    for (const Send& s : sends)
      if (s.queue_id == id || payload.value("message_id", "").find(s.header_id) != std::string::npos)
        return {s.k};
    return {};
  }

  void user_retry() {
    json q = some_item();
    if (q.is_null()) return;
    std::optional<json> reply = ask("queue_retry", json{{"queue_id", q.value("id", "")}}, 60000);
    note("user: queue_retry " + q.value("id", "") + of_item(q) + " (" + q.value("kind", "") + " " +
             q.value("status", "") + ", " + q.value("last_error", "") + ") -> " +
             (ok(reply) ? (*reply)["result"].value("status", "") : refusal(reply)),
         messages_of_item(q));
  }
  void user_drop() {
    json q = some_item();
    if (q.is_null()) return;
    drop(q, "user");
  }
  bool drop(const json& q, const std::string& who) {
    const std::string id = q.value("id", "");
    const int64_t at = now_us();
    std::optional<json> reply = ask("queue_drop", json{{"queue_id", id}});
    const bool dropped_it = ok(reply);
    if (dropped_it) {
      dropped[id] = at;
      if (q.value("kind", "") == "file_sent_copy") dropped_copies.push_back(q);
    }
    note(who + ": queue_drop " + id + of_item(q) + " (" + q.value("kind", "") + " " + q.value("status", "") +
             ", " + q.value("last_error", "") + ") -> " + (dropped_it ? "dropped" : refusal(reply)),
         messages_of_item(q));
    return dropped_it;
  }

  void user_sync() { sync_once(); }

  // ---- the second client's changes ------------------------------------

  // Where the server holds each message now.
  std::map<int, std::vector<ServerMessage>> server_copies() {
    std::map<int, std::vector<ServerMessage>> out;
    for (const std::string& folder : other->folders())
      for (ServerMessage& m : other->messages(folder)) out[token_of(m.text)].push_back(m);
    return out;
  }
  // A message of the server and one of its copies, drawn; false when the
  // server holds none. ambiguous: it holds more than one copy of it.
  bool server_message(int& k, ServerMessage& copy, bool& ambiguous) {
    std::map<int, std::vector<ServerMessage>> all = server_copies();
    all.erase(-1);
    if (all.empty()) return false;
    auto it = all.begin();
    std::advance(it, pick(static_cast<int>(all.size())));
    k = it->first;
    copy = pick_of(it->second);
    ambiguous = it->second.size() > 1;
    return true;
  }

  // The second client's change of message k, made between start and now
  // on the copy it found in `where`.
  void other_change(int k, Change change, int64_t start, bool ambiguous) {
    change.start = start;
    change.end = now_us();
    // Of two copies only one was changed: the message is either.
    if (ambiguous) change.certainty = Change::Certainty::maybe;
    messages[k].changes.push_back(change);
    note("second client: " + change.label + (ambiguous ? " (one of its copies)" : ""), {k});
  }

  void other_flag() {
    int k;
    ServerMessage copy;
    bool ambiguous;
    if (!server_message(k, copy, ambiguous)) return;
    const unsigned flag = 1u << pick(3);
    const bool value = !(copy.flags & flag);
    const std::string what = std::string(value ? "sets " : "clears ") +
                             kFlagNames[flag == kSeen ? 0u : flag == kFlagged ? 1u : 2u] + " of k" +
                             std::to_string(k) + " in " + copy.folder + " uid " + std::to_string(copy.uid);
    const int64_t start = now_us();
    if (!other->store(copy.folder, copy.uid, flag, value))
      return note("second client: " + what + ": no change", {k});
    other_change(k,
                 Change{.kind = Change::Kind::flags, .where = copy.folder, .mask = flag,
                        .flags = value ? flag : 0, .label = what},
                 start, ambiguous);
    other_flags.push_back(OtherFlag{k, messages[k].changes.size() - 1, copy.folder, copy.uid});
  }
  void other_move() {
    int k;
    ServerMessage copy;
    bool ambiguous;
    if (!server_message(k, copy, ambiguous)) return;
    std::vector<std::string> to;
    for (const std::string& f : other->folders())
      if (f != copy.folder && f != "Drafts" && f != "Junk") to.push_back(f);
    const std::string dest = pick_of(to);
    std::string what = "moves k" + std::to_string(k) + " " + copy.folder + " uid " +
                       std::to_string(copy.uid) + " -> " + dest;
    const int64_t start = now_us();
    const uint32_t uid = other->move(copy.folder, copy.uid, dest);
    if (uid == 0) return note("second client: " + what + ": nothing moved", {k});
    what += " uid " + std::to_string(uid);
    other_change(k, Change{.kind = Change::Kind::move, .where = copy.folder, .to = dest, .label = what},
                 start, ambiguous);
  }
  void other_expunge() {
    int k;
    ServerMessage copy;
    bool ambiguous;
    if (!server_message(k, copy, ambiguous)) return;
    const std::string what =
        "expunges k" + std::to_string(k) + " in " + copy.folder + " uid " + std::to_string(copy.uid);
    const int64_t start = now_us();
    if (!other->expunge(copy.folder, copy.uid))
      return note("second client: " + what + ": nothing expunged", {k});
    other_change(k, Change{.kind = Change::Kind::remove, .where = copy.folder, .label = what}, start,
                 ambiguous);
  }
  void other_look_alike() {
    int k;
    ServerMessage copy;
    bool ambiguous;
    if (!server_message(k, copy, ambiguous)) return;
    const std::string header = other->header(copy.folder, copy.uid);
    if (header.empty()) return;
    std::vector<std::string> folders = other->folders();
    const std::string folder = chance(0.6) ? copy.folder : pick_of(folders);
    const int alike = new_server_message(folder, "a look-alike of k" + std::to_string(k), header);
    if (alike >= 0) trail.back().ks.insert(k);
  }
  void other_new_mail() {
    new_server_message(pick_of(other->folders()), "new mail");
  }
  void other_create_folder() {
    const std::string name = "F" + std::to_string(++folder_serial);
    if (!other->create(name)) return note("second client: create " + name + " refused");
    other_folders.push_back(name);
    note("second client: creates folder " + name);
  }
  // A rename or delete of one of its folders acts on every message there.
  void other_folder_change(Change change) {
    for (auto& [k, m] : messages)
      if (m.kind != TrialMessage::Kind::import) m.changes.push_back(change);
    note("second client: " + change.label);
  }
  void other_rename_folder() {
    if (other_folders.empty()) return;
    const size_t i = static_cast<size_t>(pick(static_cast<int>(other_folders.size())));
    const std::string from = other_folders[i];
    const std::string to = "F" + std::to_string(++folder_serial);
    const int64_t start = now_us();
    if (!other->rename(from, to)) return note("second client: rename " + from + " refused");
    other_folders[i] = to;
    other_folder_change(Change{.kind = Change::Kind::rename_folder,
                               .certainty = Change::Certainty::if_there, .where = from, .to = to,
                               .start = start, .end = now_us(),
                               .label = "renames folder " + from + " to " + to});
  }
  void other_delete_folder() {
    if (other_folders.empty()) return;
    const size_t i = static_cast<size_t>(pick(static_cast<int>(other_folders.size())));
    const std::string folder = other_folders[i];
    const int64_t start = now_us();
    if (!other->remove(folder)) return note("second client: delete " + folder + " refused");
    other_folders.erase(other_folders.begin() + static_cast<long>(i));
    other_folder_change(Change{.kind = Change::Kind::delete_folder,
                               .certainty = Change::Certainty::if_there, .where = folder,
                               .start = start, .end = now_us(),
                               .label = "deletes folder " + folder + " with its mail"});
  }

  // ---- faults -----------------------------------------------------------

  // The commands whose answer a fault may cut after the server acted.
  static std::string command_of(const std::string& line, std::string& tag) {
    static const std::regex command(
        "([A-Za-z0-9.]+) (UID (?:MOVE|COPY|STORE|EXPUNGE)|APPEND|EXPUNGE)( .*)?");
    std::smatch m;
    if (!std::regex_match(line, m, command)) return "";
    tag = m[1].str();
    return m[2].str();
  }
  // The relay's look at a line the engine sends: the command each tag
  // stands for on this connection (each has a thread of its own).
  static std::map<std::string, std::string>& commands_here() {
    thread_local std::map<std::string, std::string> commands;
    return commands;
  }
  void engine_line(const std::string& line) {
    thread_local std::string selected;
    static const std::regex select("[A-Za-z0-9.]+ (?:SELECT|EXAMINE) \"?([^\"]*)\"?.*");
    std::smatch m;
    if (std::regex_match(line, m, select)) selected = m[1].str();
    std::string tag;
    const std::string command = command_of(line, tag);
    if (command.empty()) return;
    commands_here()[tag] = command;
    std::lock_guard<std::mutex> lock(fault_mutex);
    relay_notes.push_back(Step{now_us(), "engine, in " + selected + ": " + line.substr(0, 100), {}, true});
    // A removal of a message from its folder under way on the server: a
    // MOVE until its answer, a \Deleted mark until the EXPUNGE that
    // follows it is answered.
    static const std::regex removal("[A-Za-z0-9.]+ UID (MOVE|STORE) ([0-9:,]+) (.*)");
    if (std::regex_match(line, m, removal) &&
        (m[1].str() == "MOVE" || m[3].str().find("+FLAGS") != std::string::npos) &&
        (m[1].str() == "MOVE" || m[3].str().find("\\Deleted") != std::string::npos)) {
      removals.push_back(Removal{selected, m[2].str(), now_us(), 0});
      (m[1].str() == "MOVE" ? moves_here()[tag] : marks_here()).push_back(removals.size() - 1);
    }
  }
  static std::map<std::string, std::vector<size_t>>& moves_here() {
    thread_local std::map<std::string, std::vector<size_t>> moves;
    return moves;
  }
  static std::vector<size_t>& marks_here() {
    thread_local std::vector<size_t> marks;
    return marks;
  }
  // The relay's look at a line of the server: true to end the connection
  // in its place, the engine never seeing it.
  bool server_line(const std::string& line) {
    if (line.find("COPYUID") != std::string::npos || line.find("APPENDUID") != std::string::npos) {
      std::lock_guard<std::mutex> lock(fault_mutex);
      relay_notes.push_back(Step{now_us(), "server: " + line.substr(0, 80), {}, true});
    }
    static const std::regex tagged("([A-Za-z0-9.]+) (OK|NO|BAD)( .*)?");
    std::smatch m;
    if (!std::regex_match(line, m, tagged)) return false;
    const auto known = commands_here().find(m[1].str());
    const std::string command = known == commands_here().end() ? "" : known->second;
    std::lock_guard<std::mutex> lock(fault_mutex);
    for (size_t i : moves_here()[m[1].str()]) removals[i].end = now_us();
    moves_here().erase(m[1].str());
    if (command == "UID EXPUNGE" || command == "EXPUNGE") {
      for (size_t i : marks_here()) removals[i].end = now_us();
      marks_here().clear();
    }
    if (victim > 0 && --kill_countdown <= 0) {
      kill(victim, SIGKILL);
      victim = 0;
      relay_notes.push_back(Step{now_us(), "fault: the engine killed at the server's answer \"" +
                                               line.substr(0, 60) + "\"", {}});
      return true;
    }
    if (!armed_cut.empty() && command == armed_cut && m[2].str() == "OK") {
      armed_cut.clear();
      ++cuts;
      relay_notes.push_back(
          Step{now_us(), "fault: the answer to " + command + " cut after the server acted", {}});
      return true;
    }
    return false;
  }
  std::string capabilities(const std::string& line) {
    static const auto without_move = ImapRelay::answer_without_move();
    return hide_move ? without_move(line) : "";
  }

  void fault_move_capability() {
    hide_move = !hide_move;
    note(std::string("fault: the server ") + (hide_move ? "hides" : "shows") + " MOVE");
  }
  void fault_cut() {
    const std::string command =
        pick_of({"UID MOVE", "UID COPY", "UID STORE", "UID EXPUNGE", "APPEND"});
    {
      std::lock_guard<std::mutex> lock(fault_mutex);
      armed_cut = command;
    }
    note("fault: the next answer to " + command + " will be cut");
  }
  void fault_kill_now() {
    note("fault: kill -9 now");
    restart_engine();
  }
  void fault_kill_at_answer() {
    const int n = 1 + pick(12);
    {
      std::lock_guard<std::mutex> lock(fault_mutex);
      victim = daemon->pid();
      kill_countdown = n;
    }
    note("fault: kill -9 at the server's answer " + std::to_string(n) + " from now");
  }
  void faults_off() {
    disarm_kill();
    {
      std::lock_guard<std::mutex> lock(fault_mutex);
      armed_cut.clear();
    }
    hide_move = false;
    note("faults off");
  }

  // ---- the run ----------------------------------------------------------

  void act() {
    struct Action {
      int weight;
      void (MailTrial::*run)();
    };
    static const Action kActions[] = {
        {12, &MailTrial::user_set_flags},   {8, &MailTrial::user_move_message},
        {5, &MailTrial::user_archive},      {6, &MailTrial::user_delete},
        {4, &MailTrial::user_snooze},       {4, &MailTrial::user_unsnooze},
        {4, &MailTrial::user_send},         {3, &MailTrial::user_import},
        {4, &MailTrial::user_retry},        {3, &MailTrial::user_drop},
        {5, &MailTrial::user_sync},         {8, &MailTrial::other_flag},
        {5, &MailTrial::other_move},        {3, &MailTrial::other_expunge},
        {4, &MailTrial::other_look_alike},  {3, &MailTrial::other_new_mail},
        {1, &MailTrial::other_create_folder}, {1, &MailTrial::other_rename_folder},
        {1, &MailTrial::other_delete_folder}, {2, &MailTrial::fault_move_capability},
        {4, &MailTrial::fault_cut},         {2, &MailTrial::fault_kill_now},
        {2, &MailTrial::fault_kill_at_answer},
    };
    int total = 0;
    for (const Action& a : kActions) total += a.weight;
    int drawn = pick(total);
    for (const Action& a : kActions) {
      if (drawn < a.weight) return (this->*a.run)();
      drawn -= a.weight;
    }
  }

  // Faults off, the queue settled, and full syncs until the queue stays
  // settled.
  void quiesce() {
    faults_off();
    for (int round = 0; round < 4; ++round) {
      ensure_engine();
      const bool settled = settle_queue();
      bool synced = false;
      for (int i = 0; i < 3 && !synced; ++i) {
        ensure_engine();
        synced = sync_once();
      }
      ASSERT_TRUE(synced) << "no full sync succeeded at the end" << replay_and_trail();
      synced = false;
      for (int i = 0; i < 3 && !synced; ++i) {
        ensure_engine();
        synced = sync_once();
      }
      ASSERT_TRUE(synced) << "no second full sync succeeded at the end" << replay_and_trail();
      if (settled && unsettled_items().empty()) return;
    }
    ADD_FAILURE() << "the queue did not settle" << replay_and_trail();
  }
  std::string replay_and_trail() const {
    std::string out = "\nreplay: scripts/mail_trial.sh " + std::to_string(seed) + "\ntrail:\n";
    for (const Step& s : in_order())
      if (!s.file_only) out += "  " + step_text(s) + "\n";
    return out;
  }
  std::vector<json> unsettled_items() {
    std::vector<json> out;
    for (const json& q : queue_now()) {
      const std::string status = q.value("status", "");
      if (status == "pending" || status == "processing") out.push_back(q);
    }
    return out;
  }
  // Each pending item is retried at once, a few times; one that still
  // does not settle is dropped (and said so), as a user would. One the
  // engine will not let go (a move that may have copied its message) is
  // retried again.
  bool settle_queue() {
    for (int round = 0; round < 300; ++round) {
      ensure_engine();
      std::vector<json> left = unsettled_items();
      if (left.empty()) return true;
      bool waiting = false;
      for (const json& q : left) {
        const std::string id = q.value("id", "");
        if (q.value("status", "") == "processing") {
          waiting = true;
          continue;
        }
        if (retries[id]++ < 3) {
          std::optional<json> reply = ask("queue_retry", json{{"queue_id", id}}, 60000);
          note("settling: queue_retry " + id + of_item(q) + " (" + q.value("kind", "") + ", " +
                   q.value("last_error", "") + ") -> " +
                   (ok(reply) ? (*reply)["result"].value("status", "") : refusal(reply)),
               messages_of_item(q));
        } else if (drop(q, "settling")) {
          never_settled.push_back(q.value("kind", "") + " " + id + ": " + q.value("last_error", ""));
        } else {
          retries[id] = 0;
        }
      }
      if (waiting) pause(100);
    }
    return false;
  }

  // ---- the checks ---------------------------------------------------------

  // The fate of every change the engine carried: done (it acted in its
  // span, which ends when the trial first saw it done) or not known.
  void resolve_engine_changes(const json& queue) {
    std::map<std::string, json> in_queue;
    for (const json& q : queue) in_queue[q.value("id", "")] = q;
    const int64_t now = now_us();
    auto done = [&](const std::string& id) {
      return !id.empty() && !in_queue.count(id) && !dropped.count(id);
    };
    auto ended = [&](const std::string& id) {
      if (dropped.count(id)) return dropped[id];
      return kForever;
    };
    for (const EngineItem& it : items) {
      Change& c = messages[it.k].changes[it.change];
      std::string fate;
      if (done(it.queue_id)) {
        c.certainty = it.kind == "delete" ? Change::Certainty::if_there : Change::Certainty::certain;
        c.end = done_at.count(it.queue_id) ? done_at[it.queue_id] : now;
        fate = "done";
      } else {
        c.end = ended(it.queue_id);
        fate = it.queue_id.empty()            ? "its reply lost, never seen in the queue"
               : dropped.count(it.queue_id)   ? "dropped"
                                              : "left " + in_queue[it.queue_id].value("status", "");
      }
      trail.push_back(Step{c.start, "fate of " + (it.queue_id.empty() ? it.kind : it.queue_id) + " (" +
                                        c.label + "): " + fate,
                           {it.k}});
    }
    for (const Send& s : sends) {
      Change& c = messages[s.k].changes[s.change];
      bool filed_again = false;
      for (const auto& [id, k] : copy_items) filed_again |= k == s.k;
      if (!done(s.queue_id)) {
        c.end = ended(s.queue_id);
      } else {
        // Sent, its copy is on the server, unless the item that files it
        // failed or was dropped.
        bool copy_unsure = false;
        for (const json& q : queue)
          copy_unsure |= q.value("kind", "") == "file_sent_copy" &&
                         q["payload"].value("message_id", "").find(s.header_id) != std::string::npos;
        for (const json& q : dropped_copies)
          copy_unsure |= q["payload"].value("message_id", "").find(s.header_id) != std::string::npos;
        if (!copy_unsure) {
          c.certainty = Change::Certainty::certain;
          c.end = done_at.count(s.queue_id) ? done_at[s.queue_id] : now;
          // Filed by an item of its own, the copy came when that was done.
          for (const auto& [id, k] : copy_items)
            if (k == s.k) c.end = std::max(c.end, done_at.count(id) ? done_at[id] : now);
        }
      }
      if (s.refiled != 0) messages[s.k].changes[s.refiled].end = c.end;
      // Filed again, the first copy may have landed with its answer lost:
      // the Sent folder may have held it before, and lost it to another
      // client, which the engine could not know.
      if (filed_again) {
        Change earlier = c;
        earlier.certainty = Change::Certainty::maybe;
        earlier.label = "the Sent copy of the send, whose answer was lost";
        messages[s.k].changes.push_back(earlier);
      }
    }
  }

  // A flag the second client changed on a message while the server was
  // removing it from that folder for the engine (its MOVE, or its \Deleted
  // mark and EXPUNGE, under way) may be lost by the server itself: the
  // server answered the change on the source after the copy took the
  // flags, and the source then went. The engine sent one command, or had
  // given the copy the source's flags just before; nothing it could do
  // would keep such a change.
  void excuse_flags_lost_by_the_server() {
    std::lock_guard<std::mutex> lock(fault_mutex);
    for (const OtherFlag& f : other_flags) {
      Change& c = messages[f.k].changes[f.change];
      for (const Removal& r : removals) {
        if (r.end == 0 || r.folder != f.folder || !in_uid_set(f.uid, r.uids) || r.start > c.end ||
            r.end < c.start || c.certainty == Change::Certainty::maybe)
          continue;
        c.certainty = Change::Certainty::maybe;
        trail.push_back(Step{c.end, "the second client's change met the engine's removal of k" +
                                        std::to_string(f.k) + " from " + f.folder +
                                        " on the server, which may have lost it",
                             {f.k}});
      }
    }
  }
  static bool in_uid_set(uint32_t uid, const std::string& set) {
    std::stringstream in(set);
    for (std::string part; std::getline(in, part, ',');) {
      const size_t colon = part.find(':');
      const uint32_t first = static_cast<uint32_t>(std::stoul(part.substr(0, colon)));
      const uint32_t last = colon == std::string::npos ? first : static_cast<uint32_t>(std::stoul(part.substr(colon + 1)));
      if (uid >= std::min(first, last) && uid <= std::max(first, last)) return true;
    }
    return false;
  }

  // The change of message k that files its Sent copy again after a
  // restart; 0 for none.
  size_t refiled_change(int k) const {
    for (const Send& s : sends)
      if (s.k == k) return s.refiled;
    return 0;
  }

  bool send_done(const Send& s, const json& queue) {
    if (s.queue_id.empty() || dropped.count(s.queue_id)) return false;
    for (const json& q : queue)
      if (q.value("id", "") == s.queue_id) return false;
    return true;
  }

  // A duplicate is counted apart where the second client moved the
  // message (or renamed its folder) while a move or filing of the engine's
  // was under way: the engine's copy was made before the original left, and
  // nothing could tell it the original went elsewhere.
  bool duplicate_explained(const TrialMessage& m) {
    for (const Change& e : m.changes) {
      if (!e.by_engine || (e.kind != Change::Kind::move && e.kind != Change::Kind::create)) continue;
      for (const Change& o : m.changes) {
        const bool moved_it =
            o.kind == Change::Kind::move ||
            (o.kind == Change::Kind::rename_folder && (o.where == e.where || o.where == e.to));
        if (!o.by_engine && moved_it && o.end >= e.start && o.start <= e.end) return true;
      }
    }
    return false;
  }

  void check_server(const std::map<int, std::vector<ServerMessage>>& server) {
    for (auto& [k, m] : messages) {
      const auto found = server.find(k);
      const std::vector<ServerMessage> copies =
          found == server.end() ? std::vector<ServerMessage>{} : found->second;
      if (m.kind == TrialMessage::Kind::import) {
        if (!copies.empty())
          violation("an import reached the server", k, "in " + copies[0].folder);
        continue;
      }
      bool deleted_by_someone = false;
      for (const Change& c : m.changes)
        deleted_by_someone |= c.kind == Change::Kind::remove || c.kind == Change::Kind::delete_folder;
      // The same race leaves the engine's \Deleted mark, set on the source
      // before its removal, on the copy the other client moved meanwhile.
      for (const ServerMessage& c : copies)
        if (c.deleted && !deleted_by_someone && !(copies.size() > 1 && duplicate_explained(m)))
          violation("marked \\Deleted though no one deleted it", k, c.folder + " uid " + std::to_string(c.uid));
      if (copies.size() > 1) {
        std::string where;
        for (const ServerMessage& c : copies)
          where += " " + c.folder + "/" + std::to_string(c.uid) + (c.deleted ? " (marked \\Deleted)" : "");
        if (duplicate_explained(m)) {
          explained_duplicates.push_back("k" + std::to_string(k) + ":" + where);
          note("a duplicate counted apart: k" + std::to_string(k) + " at" + where, {k});
        } else {
          violation("on the server more than once", k, "at" + where);
        }
        continue;
      }
      const Held now = copies.empty() ? Held{} : Held{copies[0].folder, copies[0].flags};
      const std::set<Held> possible = Outcomes(m.changes).possible();
      auto matches_one_of = [&](const std::set<Held>& states) {
        for (const Held& h : states)
          if (now.folder.empty() ? h.folder.empty() : h == now) return true;
        return false;
      };
      bool folder_possible = false;
      bool gone_possible = false;
      for (const Held& h : possible) {
        folder_possible |= h.folder == now.folder;
        gone_possible |= h.folder.empty();
      }
      if (matches_one_of(possible)) {
        if (const size_t again = refiled_change(k); again != 0) {
          std::vector<Change> once = m.changes;
          once.erase(once.begin() + static_cast<std::ptrdiff_t>(again));
          if (!matches_one_of(Outcomes(std::move(once)).possible())) {
            refiled_copies.push_back("k" + std::to_string(k) + ": " + held_text(now));
            note("a Sent copy filed again after a restart, counted apart: k" + std::to_string(k), {k});
          }
        }
        continue;
      }
      std::string allowed;
      for (const Held& h : possible) allowed += (allowed.empty() ? "" : "; ") + held_text(h);
      if (possible.empty()) allowed = "nothing: the changes said done contradict each other";
      const std::string detail = "server: " + held_text(now) + "; the changes allow: " + allowed;
      if (now.folder.empty())
        violation("gone from the server though no one deleted it", k, detail);
      else if (!folder_possible && possible.size() == 1 && gone_possible)
        violation("still on the server though deleted", k, detail);
      else if (!folder_possible)
        violation("in a folder no change put it in", k, detail);
      else
        violation("flags are not the last change of each", k, detail);
    }
    if (server.count(-1))
      for (const ServerMessage& c : server.at(-1))
        violation("a message on the server that no one made", -1, c.folder + " uid " + std::to_string(c.uid));
  }

  void check_store(const std::map<int, std::vector<ServerMessage>>& server, const json& queue) {
    std::map<std::pair<std::string, int64_t>, const ServerMessage*> by_place;
    for (const auto& [k, copies] : server)
      for (const ServerMessage& c : copies) by_place[{c.folder, c.uid}] = &c;
    std::set<std::pair<std::string, int64_t>> stored;
    std::map<int, std::vector<Row>> imports;
    for (const Row& r : rows()) {
      const auto kind = messages.count(r.k) ? messages[r.k].kind : TrialMessage::Kind::server;
      if (r.origin == "import") {
        if (kind != TrialMessage::Kind::import)
          violation("a server message stored as an import", r.k, r.folder + " uid " + std::to_string(r.uid));
        else
          imports[r.k].push_back(r);
        continue;
      }
      const std::string row = r.folder + " uid " + std::to_string(r.uid) + " (" + r.origin + ")";
      if (r.uid <= 0) {
        if (!(r.origin == "sent" && sent_copy_owed(r.k, queue)))
          violation("a row that stands for no server message", r.k, row);
        continue;
      }
      stored.insert({r.folder, r.uid});
      const auto on_server = by_place.find({r.folder, r.uid});
      if (on_server == by_place.end()) {
        violation("a row the server has no message for", r.k, row);
        continue;
      }
      const int server_k = token_of(on_server->second->text);
      if (server_k != r.k)
        violation("a row with another message's body", r.k,
                  row + " shows k" + std::to_string(r.k) + ", the server holds k" + std::to_string(server_k));
      else if (on_server->second->flags != r.flags)
        violation("a row whose flags are not the server's", r.k,
                  row + " [" + flag_text(r.flags) + "], server [" + flag_text(on_server->second->flags) + "]");
    }
    for (const auto& [place, c] : by_place)
      if (!stored.count(place))
        violation("a server message with no row", token_of(c->text),
                  place.first + " uid " + std::to_string(place.second));
    for (auto& [k, m] : messages) {
      if (m.kind != TrialMessage::Kind::import || m.deleted) continue;
      const std::vector<Row>& found = imports[k];
      if (m.unsure && found.size() <= 1) continue;
      if (found.size() != 1) {
        violation(found.empty() ? "an import lost" : "an import stored twice", k,
                  "expected in " + m.folder);
        continue;
      }
      if (found[0].folder != m.folder || found[0].flags != m.flags)
        violation("an import not where or as the user left it", k,
                  found[0].folder + " [" + flag_text(found[0].flags) + "], expected " + m.folder +
                      " [" + flag_text(m.flags) + "]");
    }
  }
  // Whether the Sent copy of message k may still be owed to the server (its
  // filing failed or was dropped): its local copy stays meanwhile.
  bool sent_copy_owed(int k, const json& queue) {
    if (!messages.count(k)) return false;
    const Change* copy = nullptr;
    for (const Send& s : sends)
      if (s.k == k) copy = &messages[k].changes[s.change];
    return copy && copy->certainty != Change::Certainty::certain;
  }

  // Each acknowledged send went out once; none twice.
  void check_deliveries(const json& queue) {
    std::map<int, int> delivered;
    for (const auto& entry : std::filesystem::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
      if (entry.path().extension() != ".json") continue;
      json meta = json::parse(EngineDaemon::read_text(entry.path()), nullptr, false);
      bool ours = false;
      for (const json& r : js_value<json>(meta, "rcpt_tos", json::array())) ours |= r == rcpt();
      if (!ours) continue;
      // Sent mail is known by its Message-ID: its text is in base64.
      const std::string eml = EngineDaemon::read_text(std::filesystem::path(entry.path()).replace_extension(".eml"));
      for (const Send& s : sends)
        if (eml.find("<" + s.header_id + ">") != std::string::npos) ++delivered[s.k];
    }
    for (const Send& s : sends) {
      const int n = delivered[s.k];
      if (n > 1) violation("a send delivered more than once", s.k, std::to_string(n) + " deliveries");
      if (send_done(s, queue) && n != 1)
        violation("a send said done but not delivered", s.k, "queue item " + s.queue_id);
    }
  }

  void violation(const std::string& what, int k, const std::string& detail) {
    violations.push_back(Violation{what, k, detail});
  }

  void check_and_report() {
    const json queue = queue_now();
    resolve_engine_changes(queue);
    excuse_flags_lost_by_the_server();
    const std::map<int, std::vector<ServerMessage>> server = server_copies();
    // The end as it stands, for the trail's file.
    for (const auto& [k, copies] : server)
      for (const ServerMessage& c : copies)
        trail.push_back(Step{now_us(), "end: server " + c.folder + " uid " + std::to_string(c.uid) + " k" +
                                           std::to_string(k) + " [" + flag_text(c.flags) + "]" +
                                           (c.deleted ? " deleted" : ""),
                             {}, true});
    for (const Row& r : rows())
      trail.push_back(Step{now_us(), "end: row " + r.folder + " uid " + std::to_string(r.uid) + " k" +
                                         std::to_string(r.k) + " [" + flag_text(r.flags) + "] " + r.origin,
                           {}, true});
    check_server(server);
    check_store(server, queue);
    check_deliveries(queue);
    take_events();

    std::set<std::string> kinds;
    for (const Violation& v : violations) kinds.insert(v.what);
    std::string summary = "mail-trial seed=" + std::to_string(seed) +
                          " seconds=" + std::to_string((now_us() - started) / 1'000'000) +
                          " messages=" + std::to_string(messages.size()) +
                          " restarts=" + std::to_string(restarts) + " cuts=" + std::to_string(cuts) +
                          " duplicates_apart=" + std::to_string(explained_duplicates.size()) +
                          " refiled_apart=" + std::to_string(refiled_copies.size()) +
                          " unsettled=" + std::to_string(never_settled.size()) +
                          " violations=" + std::to_string(violations.size());
    for (const std::string& k : kinds) summary += " [" + k + "]";
    std::printf("%s\n", summary.c_str());
    for (const std::string& d : explained_duplicates) std::printf("  duplicate counted apart: %s\n", d.c_str());
    for (const std::string& r : refiled_copies) std::printf("  re-filing counted apart: %s\n", r.c_str());
    for (const std::string& u : never_settled) std::printf("  never settled, dropped: %s\n", u.c_str());
    if (violations.empty()) return;
    std::string text;
    std::set<int> concerned;
    for (const Violation& v : violations) {
      text += "  " + v.what + (v.k >= 0 ? " (k" + std::to_string(v.k) + ")" : "") + ": " + v.detail + "\n";
      if (v.k >= 0) concerned.insert(v.k);
    }
    ADD_FAILURE() << "mail trial seed " << seed << ": " << violations.size() << " violation(s)\n"
                  << text << "replay: scripts/mail_trial.sh " << seed << "\n"
                  << "trail of k" << join(concerned) << " (times in seconds; faults and restarts included):\n"
                  << trail_of(concerned);
  }
  static std::string join(const std::set<int>& ks) {
    std::string out;
    for (int k : ks) out += (out.empty() ? "" : ",k") + std::to_string(k);
    return out;
  }
  // The steps that concern the messages, and those that concern every
  // message (faults, restarts, syncs) from the first of them on.
  std::string trail_of(const std::set<int>& ks) const {
    std::string out;
    bool begun = false;
    for (const Step& s : in_order()) {
      bool mine = false;
      for (int k : s.ks) mine |= ks.count(k) > 0;
      begun |= mine;
      if (mine || (begun && s.ks.empty() && !s.file_only)) out += "  " + step_text(s) + "\n";
    }
    return out;
  }
  // The trail in order of time (the relay's notes come in late).
  std::vector<Step> in_order() const {
    std::vector<Step> steps = trail;
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    return steps;
  }
  void write_trail_file() const {
    const char* dir = std::getenv("ORVANE_MAIL_TRIAL_LOG_DIR");
    if (!dir) return;
    std::ofstream out(std::string(dir) + "/seed-" + std::to_string(seed) + ".txt");
    for (const Step& s : in_order()) out << step_text(s) << "\n";
    for (const Violation& v : violations)
      out << "VIOLATION " << v.what << " (k" << v.k << "): " << v.detail << "\n";
  }

  // ---- state ----------------------------------------------------------------

  uint64_t seed = 0;
  std::mt19937_64 rng;
  int64_t started = 0;
  std::map<int, TrialMessage> messages;
  int next_k = 1;
  std::vector<EngineItem> items;
  std::vector<Send> sends;
  std::map<std::string, int64_t> done_at;   // queue id: when the trial first saw it done
  std::map<std::string, int64_t> dropped;   // queue id: when the trial dropped it
  std::vector<json> dropped_copies;         // file_sent_copy items dropped
  std::map<std::string, int> copy_items;    // file_sent_copy items seen: the message each files
  std::map<std::string, int> retries;       // while settling
  std::vector<std::string> never_settled;
  std::vector<std::string> explained_duplicates;
  std::vector<std::string> refiled_copies;  // Sent copies filed again after a restart
  std::vector<Violation> violations;
  std::vector<Step> trail;
  // A flag change of the second client's: the message, the change among
  // its changes, and where it was made.
  struct OtherFlag {
    int k;
    size_t change;
    std::string folder;
    uint32_t uid;
  };
  std::vector<OtherFlag> other_flags;
  std::unique_ptr<OtherClient> other;
  std::vector<std::string> other_folders;  // the folders the second client may rename or delete
  int folder_serial = 0;
  int restarts = 0;
  bool engine_lost = false;  // a command got no reply: the engine ended or hangs

  // Faults, read by the relay's threads.
  std::atomic<bool> hide_move{false};
  std::mutex fault_mutex;
  std::string armed_cut;         // guarded by fault_mutex
  pid_t victim = 0;              // guarded by fault_mutex: the engine to kill, 0 for none
  int kill_countdown = 0;        // guarded by fault_mutex
  int cuts = 0;                  // guarded by fault_mutex
  std::vector<Step> relay_notes; // guarded by fault_mutex
  // A removal of messages from a folder the engine had under way on the
  // server: from the command's sending to the answer that ends it (0 while
  // none came).
  struct Removal {
    std::string folder;
    std::string uids;
    int64_t start = 0;
    int64_t end = 0;
  };
  std::vector<Removal> removals;  // guarded by fault_mutex
  // Last: its threads use the members above.
  ImapRelay relay{{.answer = [this](const std::string& line) { return capabilities(line); },
                   .cut = [this](const std::string& line) {
                     engine_line(line);
                     return false;
                   },
                   .hang_up = [this](const std::string& line) { return server_line(line); }}};
};

}  // namespace orvane::trial
