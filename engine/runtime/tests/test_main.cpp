// The daemon program itself: started with a temporary home, spoken to over
// its socket, stopped with a signal.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "commands/tests/mail_daemon.h"
#include "daemon/descriptor_limit.h"
#include "daemon/engine_daemon.h"
#include "dav/tests/radicale.h"
#include "peers/dav_fault_proxy.h"
#include "peers/imap_relay.h"
#include "runtime/engine.h"
#include "runtime/ipc_connection.h"
#include "store/store.h"
#include "store/tests/corrupt_page.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string read_file(const std::string& path) { return EngineDaemon::read_text(path); }

bool is_token_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Daemon, DefaultPathsTokenFileAndHandshake) {
  TempDir dir;
  std::string home = dir.path();
  std::filesystem::create_directory(home + "/.orvane");
  chmod((home + "/.orvane").c_str(), 0755);
  std::string socket = home + "/.orvane/engine.sock";
  std::string token_file = socket + ".token";

  std::string token;
  {
    EngineDaemon daemon(home);
    ASSERT_TRUE(daemon.start());
    EXPECT_NE(daemon.stderr_text().find("orvane_engine 0.2.0 listening on " + socket + " db=" +
                                        home + "/.orvane/engine.db token=" + token_file + "\n"),
              std::string::npos);
    EXPECT_EQ(mode_of(home + "/.orvane"), 0700u);
    EXPECT_EQ(mode_of(socket), 0600u);
    EXPECT_EQ(mode_of(token_file), 0600u);
    token = read_file(token_file);
    EXPECT_TRUE(is_token_hex(token)) << token;
    EXPECT_EQ(daemon.stderr_text().find(token), std::string::npos);  // never logged

    // Two clients at once, each with its own answers.
    IpcClient first(socket);
    IpcClient second(socket);
    ASSERT_TRUE(first.handshake(token));
    ASSERT_TRUE(second.handshake(token));
    first.send_json(json{{"id", "1"}, {"cmd", "status"}});
    second.send_json(json{{"id", "2"}, {"cmd", "status"}});
    EXPECT_EQ(second.read_json()["id"], "2");
    json status = first.read_json();
    EXPECT_EQ(status["id"], "1");
    EXPECT_EQ(status["result"]["healthy"], true);

    IpcClient wrong(socket);
    EXPECT_FALSE(wrong.handshake(std::string(64, '0')));
    EXPECT_TRUE(wrong.closed_by_peer());
  }
  // A restart keeps the token.
  EngineDaemon again(home);
  ASSERT_TRUE(again.start());
  EXPECT_EQ(read_file(token_file), token);
  EngineClient client(again, /*subscribe=*/true);
  EXPECT_EQ(client.result("status")["healthy"], true);
}

TEST(Daemon, TokenFromTheEnvironmentOrAGivenFile) {
  TempDir dir;
  std::string home = dir.path();
  std::string socket = home + "/run/s.sock";
  std::string token_file = home + "/tokens/t";
  std::filesystem::create_directory(home + "/tokens");
  const std::string sixteen = "sixteen-bytes-ok";
  std::ofstream(token_file) << sixteen << "\nsecond line";

  {
    // A first line of 16 bytes is the token, used as it stands.
    EngineDaemon daemon(home, {"--socket", socket, "--token-file", token_file});
    ASSERT_TRUE(daemon.start());
    EXPECT_NE(daemon.stderr_text().find(" db=" + home + "/.orvane/engine.db token=" + token_file),
              std::string::npos);
    IpcClient client(socket);
    EXPECT_TRUE(client.handshake(sixteen));
    EXPECT_EQ(read_file(token_file), sixteen + "\nsecond line");
  }
  {
    // The environment wins and the file is left alone.
    EngineDaemon daemon(home, {"--socket", socket, "--token-file", token_file},
                        {{"ORVANE_IPC_TOKEN", "env-token-of-this-run"}});
    ASSERT_TRUE(daemon.start());
    EXPECT_NE(daemon.stderr_text().find(" token=$ORVANE_IPC_TOKEN\n"), std::string::npos);
    IpcClient file_token(socket);
    EXPECT_FALSE(file_token.handshake(sixteen));
    IpcClient env_token(socket);
    EXPECT_TRUE(env_token.handshake("env-token-of-this-run"));
    EXPECT_EQ(read_file(token_file), sixteen + "\nsecond line");
  }
  {
    // Nor is a shorter token taken from the environment: the engine does
    // not start.
    EngineDaemon daemon(home, {"--socket", socket, "--token-file", token_file},
                        {{"ORVANE_IPC_TOKEN", "fifteen-bytes-x"}});
    daemon.launch();
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(daemon.stderr_text(), "orvane_engine: ORVANE_IPC_TOKEN is shorter than 16 bytes\n");
  }
  // Fifteen bytes are too short: replaced by a generated token. The token
  // file follows --socket when not given.
  std::ofstream(socket + ".token") << "fifteen-bytes-x";
  chmod((socket + ".token").c_str(), 0644);
  EngineDaemon daemon(home, {"--socket", socket});
  ASSERT_TRUE(daemon.start());
  std::string token = read_file(socket + ".token");
  EXPECT_TRUE(is_token_hex(token)) << token;
  EXPECT_EQ(mode_of(socket + ".token"), 0600u);
  IpcClient client(socket);
  EXPECT_TRUE(client.handshake(token));
}

// A socket in a directory everyone may write (as /tmp is): another user
// can plant the token file beside it before the engine starts. A link
// there is not followed (its target is neither read nor written), a file
// of another user's is not used, and a token file the engine writes is
// made anew, owner-only, not written into.
TEST(Daemon, ATokenFileBesideASocketInASharedDirectoryIsTheEnginesOwn) {
  TempDir dir;
  const std::string home = dir.path();
  const std::string shared = home + "/shared";
  std::filesystem::create_directory(shared);
  chmod(shared.c_str(), 01777);
  const std::string socket = shared + "/s.sock";
  const std::string token_file = socket + ".token";
  const std::string target = home + "/target";
  auto refused_start = [&](const std::string& why) {
    EngineDaemon daemon(home, {"--socket", socket});
    daemon.launch();
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(daemon.stderr_text(), "orvane_engine: the session token file " + token_file + " " + why + "\n");
  };

  // A link to a file with a token in it, or to where a token would go.
  for (const std::string& planted : {std::string("a-token-someone-knows-0123456789"), std::string()}) {
    std::filesystem::remove(target);
    if (!planted.empty()) std::ofstream(target) << planted;
    std::filesystem::create_symlink(target, token_file);
    refused_start("is a symbolic link; remove it or name another file");
    EXPECT_EQ(read_file(target), planted);
    std::filesystem::remove(token_file);
  }

  if (geteuid() == 0) {
    std::ofstream(token_file) << "a-token-someone-knows-0123456789";
    ASSERT_EQ(chown(token_file.c_str(), 65534, 65534), 0);
    refused_start("belongs to another user; remove it or name another file");
    std::filesystem::remove(token_file);
  }

  // A file of this user's that holds no token, open to everyone: a new
  // file takes its place (another inode), which a writer who kept the old
  // one open does not see into.
  std::ofstream(token_file) << "short";
  chmod(token_file.c_str(), 0666);
  const int kept = open(token_file.c_str(), O_RDONLY);
  struct stat before;
  fstat(kept, &before);
  EngineDaemon daemon(home, {"--socket", socket});
  ASSERT_TRUE(daemon.start());
  struct stat after;
  ASSERT_EQ(lstat(token_file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  const std::string token = read_file(token_file);
  EXPECT_TRUE(is_token_hex(token)) << token;
  char old[16] = {};
  EXPECT_EQ(pread(kept, old, sizeof old, 0), 5);
  close(kept);
  IpcClient client(socket);
  EXPECT_TRUE(client.handshake(token));
}

// The status of a queue item as another connection to the database sees it.
std::string queue_status(const std::string& db_path, const std::string& id) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT status FROM op_queue WHERE id=?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  std::string status;
  if (sqlite3_step(st) == SQLITE_ROW)
    status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return status;
}

// Items queued before the start and while the engine runs are worked by the
// queue worker without any command: here they fail at once, as their
// account has no credential stored.
TEST(Daemon, QueueWorkerWorksItemsOnItsOwn) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  std::filesystem::create_directories(daemon.data_dir());
  auto queue = [&](Store& store, const std::string& id) {
    QueueItem q;
    q.id = id;
    q.account_id = "acc-1";
    q.kind = "move";
    q.payload_json = "{}";
    ASSERT_TRUE(store.enqueue(q));
  };
  {
    Store store(daemon.db_path());
    Account a;
    a.id = "acc-1";
    a.email = "a@example.org";
    std::string err;
    ASSERT_TRUE(store.add_account(a, err)) << err;
    queue(store, "q-before");
  }
  ASSERT_TRUE(daemon.start());
  auto eventually_failed = [&](const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      if (queue_status(daemon.db_path(), id) == "failed") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  EXPECT_TRUE(eventually_failed("q-before"));
  {
    Store store(daemon.db_path());
    queue(store, "q-while");
  }
  EXPECT_TRUE(eventually_failed("q-while"));
}

// A database written by the test first: the engine's schema, checkpointed
// into the file, with pad bytes of filler when asked.
void write_database(const std::string& path, size_t pad = 0) {
  Store store(path);
  std::string err;
  if (pad > 0) {
    ASSERT_TRUE(store.exec("CREATE TABLE padding(b BLOB); INSERT INTO padding VALUES (zeroblob(" +
                               std::to_string(pad) + "));",
                           err))
        << err;
  }
  ASSERT_TRUE(store.exec("PRAGMA wal_checkpoint(TRUNCATE);", err)) << err;
}

constexpr const char* kCorruptLine = "orvane_engine: local store corrupt or unreadable: ";

// Where the corrupt-store line stands in the output: before the listening
// line, or npos when it is missing or comes after.
size_t corrupt_line_before_listening(const std::string& out) {
  size_t corrupt = out.find(kCorruptLine);
  size_t listening = out.find(" listening on ");
  return corrupt < listening ? corrupt : std::string::npos;
}

// The reason the corrupt-store line gives, before the advice in brackets.
std::string corrupt_reason(const std::string& out) {
  const size_t from = out.find(kCorruptLine);
  if (from == std::string::npos) return "";
  const size_t start = from + std::string(kCorruptLine).size();
  return out.substr(start, out.find(" (", start) - start);
}

// A database that cannot be read, or one that opens but is damaged, is
// said to be so before the daemon listens, never called healthy, and still
// served. Deleting the file is advised only where it can be read to hold
// no mail that is nowhere else.
TEST(Daemon, CorruptDatabaseIsReportedFirstAndStillServed) {
  const struct {
    const char* kind;
    std::function<void(const std::string&)> make;
    bool delete_advised;
    const char* reason;  // how the line's reason begins
  } cases[] = {
      {"not a database",
       [](const std::string& db) { std::ofstream(db) << std::string(8192, 'g'); }, false,
       "file is not a database"},
      {"a damaged index",
       [](const std::string& db) {
         write_database(db);
         ASSERT_TRUE(testing::corrupt_first_index_page(db));
       },
       true, "integrity check"},
      {"a damaged index, with imported mail",
       [](const std::string& db) {
         {
           Store store(db);
           std::string err;
           Account a;
           a.id = "acc-1";
           a.email = "me@example.org";
           ASSERT_TRUE(store.add_account(a, err)) << err;
           Message m;
           m.account_id = "acc-1";
           m.folder_path = "INBOX";
           m.uid = 7;
           m.origin = MessageOrigin::import;
           m.subject = "only here";
           ASSERT_TRUE(store.upsert_message(m));
           ASSERT_TRUE(store.exec("PRAGMA wal_checkpoint(TRUNCATE);", err)) << err;
         }
         ASSERT_TRUE(testing::corrupt_first_index_page(db));
       },
       false, "integrity check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::string db = dir.file("bad.db");
    c.make(db);
    EngineDaemon daemon(dir.path(), {"--db", db});
    ASSERT_TRUE(daemon.start());
    const std::string said = daemon.stderr_text();
    EXPECT_NE(corrupt_line_before_listening(said), std::string::npos) << said;
    EXPECT_TRUE(corrupt_reason(said).starts_with(c.reason)) << said;
    EXPECT_EQ(said.find("delete the db file") != std::string::npos, c.delete_advised) << said;
    EngineClient client(daemon);
    EXPECT_EQ(client.result("status")["healthy"], false);
  }
}

// A database too large to check before serving has no verdict until its
// check ends, unless the engine that last stopped cleanly recorded one for
// the file as it left it: that serves, damage included, from the start.
TEST(Daemon, VerdictOfACleanStopServesTheNextStart) {
  TempDir dir;
  const std::string db = dir.file("large.db");
  write_database(db, 9 << 20);
  ASSERT_TRUE(testing::corrupt_first_index_page(db));
  {
    EngineDaemon daemon(dir.path(), {"--db", db});
    ASSERT_TRUE(daemon.start());
    EngineClient client(daemon);
    json healthy = client.result("status")["healthy"];
    EXPECT_NE(healthy, true);
    for (int i = 0; i < 400 && healthy != false; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      healthy = client.result("status")["healthy"];
    }
    ASSERT_EQ(healthy, false);
    EXPECT_EQ(daemon.signal_and_wait(SIGTERM), 0);
  }
  EngineDaemon again(dir.path(), {"--db", db});
  ASSERT_TRUE(again.start());
  EXPECT_NE(corrupt_line_before_listening(again.stderr_text()), std::string::npos)
      << again.stderr_text();
  EXPECT_EQ(corrupt_reason(again.stderr_text()), "the integrity check of its last run found damage");
  EngineClient client(again);
  EXPECT_EQ(client.result("status")["healthy"], false);
}

// A command line the engine cannot follow, or a question about it, is
// answered without creating or opening any file: no database nobody asked
// for, no engine directory.
TEST(Daemon, CommandLineMistakesAndQuestionsTouchNoFile) {
  TempDir dir;
  const std::string usage = "usage: orvane_engine [--db PATH] [--socket PATH] [--token-file PATH]\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--dbx", dir.file("x.db")}, 2, "", "orvane_engine: unknown option --dbx\n" + usage},
      {{"--db"}, 2, "", "orvane_engine: option --db needs a path\n" + usage},
      {{"--socket", dir.file("s"), "stray"}, 2, "", "orvane_engine: unexpected argument stray\n" + usage},
      {{"--help"}, 0, usage, ""},
      {{"--db", dir.file("x.db"), "--version"}, 0, "orvane_engine 0.2.0\n", ""},
  };
  for (const auto& c : cases) {
    EngineDaemon daemon(dir.path(), c.args);
    daemon.launch();
    EXPECT_EQ(daemon.wait_exit(), c.status) << c.args[0];
    EXPECT_EQ(daemon.stdout_text().rfind(c.out, 0), 0u) << daemon.stdout_text();
    EXPECT_EQ(daemon.stderr_text().rfind(c.err, 0), 0u) << daemon.stderr_text();
    EXPECT_EQ(daemon.stdout_text().empty(), c.out.empty());
    EXPECT_EQ(daemon.stderr_text().empty(), c.err.empty());
    for (const char* made : {".orvane", "x.db", "s", "s.token"})
      EXPECT_FALSE(std::filesystem::exists(dir.file(made))) << made << " after " << c.args[0];
  }
}

TEST(Daemon, FailedListenEndsWithStatusOne) {
  TempDir dir;
  std::string home = dir.path();
  std::ofstream(home + "/file") << "x";
  std::string socket = home + "/file/engine.sock";
  EngineDaemon daemon(home, {"--socket", socket});
  daemon.launch();
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_NE(daemon.stderr_text().find("orvane_engine: IPC listen failed on " + socket + ": bind: "),
            std::string::npos)
      << daemon.stderr_text();
}

TEST(Daemon, OneEnginePerDatabase) {
  TempDir dir;
  EngineDaemon first(dir.path());
  ASSERT_TRUE(first.start());
  const std::string token = first.token();

  // Another engine on the same database stops before it touches anything
  // of the first, however the file is named: a hard link is the same file
  // under a name of its own.
  TempDir other;
  std::filesystem::create_symlink(first.db_path(), other.file("link.db"));
  std::filesystem::create_directory_symlink(first.data_dir(), other.file("linked-dir"));
  std::filesystem::create_hard_link(first.db_path(), other.file("hard.db"));
  for (const std::string& spelling :
       {first.db_path(), other.file("link.db"), other.file("linked-dir/engine.db"),
        first.data_dir() + "/../.orvane/./engine.db", dir.path() + "//.orvane//engine.db",
        other.file("hard.db")}) {
    EngineDaemon second(other.path(), {"--db", spelling, "--socket", other.file("s.sock")});
    second.launch();
    EXPECT_EQ(second.wait_exit(), 1) << spelling;
    EXPECT_NE(second.stderr_text().find("orvane_engine: another orvane_engine is using " + spelling),
              std::string::npos)
        << second.stderr_text();
  }
  EXPECT_EQ(first.token(), token);
  EngineClient client(first);
  EXPECT_EQ(client.result("status")["healthy"], true);

  // Once the first has gone, the database is free.
  first.stop();
  EngineDaemon third(dir.path());
  EXPECT_TRUE(third.start());
}

// A socket path the engine cannot have stops the start before anything is
// made: no directory, database or token file (a socket another program
// answers on left a new database behind).
TEST(Daemon, SocketPathThatCannotBeUsedStopsTheStart) {
  TempDir dir;
  const std::string file = dir.file("notes.txt");
  std::ofstream(file) << "the user's notes";
  const std::string long_path = dir.path() + "/" + std::string(200 - dir.path().size() - 1, 's');
  // A program that answers on a socket of its own.
  const std::string answered = dir.file("other.sock");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, answered.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const struct {
    std::string socket, reason;
  } cases[] = {
      {file, "the path holds a file that is not a socket; it is left as it is"},
      {long_path, "socket path too long (200 bytes, at most 107)"},
      {answered, "another process is listening on this socket"},
  };
  for (const auto& c : cases) {
    TempDir home;
    EngineDaemon daemon(home.path(), {"--socket", c.socket});
    daemon.launch();
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_NE(daemon.stderr_text().find("orvane_engine: IPC listen failed on " + c.socket + ": " +
                                        c.reason),
              std::string::npos)
        << daemon.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(daemon.data_dir())) << c.socket;
  }
  EXPECT_EQ(read_file(file), "the user's notes");
  EXPECT_TRUE(std::filesystem::is_socket(answered));
  close(listener);
}

// A database in a directory every local user may read is still the
// owner's alone, with its log and shared-memory files, whatever the umask.
TEST(Daemon, DatabaseFilesAreTheOwnersAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("open"));
  chmod(dir.file("open").c_str(), 0755);
  const std::string db = dir.file("open/mail.db");
  const mode_t old_mask = umask(022);
  EngineDaemon daemon(dir.path(), {"--db", db});
  const bool started = daemon.start();
  umask(old_mask);
  ASSERT_TRUE(started);
  EngineClient client(daemon);
  EXPECT_EQ(client.result("status")["healthy"], true);
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

TEST(Daemon, DirectoriesItDidNotCreateKeepTheirMode) {
  TempDir dir;
  std::string home = dir.path();
  std::filesystem::create_directory(home + "/data");
  chmod((home + "/data").c_str(), 0755);
  const std::string token_file = home + "/data/token";
  const std::string token = "a-token-of-the-user-1234";
  std::ofstream(token_file) << token;
  chmod(token_file.c_str(), 0644);

  EngineDaemon daemon(home, {"--db", home + "/data/engine.db", "--socket",
                             home + "/run/sock/engine.sock", "--token-file", token_file});
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(mode_of(home + "/data"), 0755u);
  EXPECT_EQ(mode_of(home + "/run"), 0700u);
  EXPECT_EQ(mode_of(home + "/run/sock"), 0700u);
  EXPECT_EQ(mode_of(token_file), 0600u);
  EXPECT_EQ(read_file(token_file), token);
  IpcClient client(home + "/run/sock/engine.sock");
  EXPECT_TRUE(client.handshake(token));
}

// Passwords and tokens pass through the engine's memory: no other process
// of the user it runs as may read that memory or have it dumped, which the
// kernel shows by giving the engine's /proc files to root.
TEST(Daemon, ItsMemoryIsClosedToTheUsersOtherProcesses) {
  TempDir dir;
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
  EngineDaemon daemon(dir.path());
  daemon.run_as(kNobody, kNobody);
  ASSERT_TRUE(daemon.start());
  EngineClient client(daemon);
  EXPECT_EQ(client.result("status")["healthy"], true);
  struct stat memory;
  ASSERT_EQ(stat(("/proc/" + std::to_string(daemon.pid()) + "/mem").c_str(), &memory), 0);
  EXPECT_EQ(memory.st_uid, 0u);
}

TEST(Daemon, ClientsThatMisbehaveCannotHoldTheEngine) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());

  // A megabyte before hello is refused long before it is all read.
  IpcClient stranger(daemon.socket_path());
  stranger.write_raw(std::string(1 << 20, 'x'));
  EXPECT_EQ(stranger.read_json(),
            Engine::fail("", "protocol", "request line too long", false, "engine"));
  EXPECT_TRUE(stranger.closed_by_peer());

  // A subscriber that never reads, and events far larger than its socket
  // buffers: sign-ins left past their deadline, which the next status
  // expires and announces, under long account ids.
  EngineClient stalled(daemon, /*subscribe=*/true);
  {
    Store store(daemon.db_path());
    for (char c : std::string("abcdefgh")) {
      Account a;
      a.id = std::string(64 << 10, c);
      a.email = std::string(1, c) + "@example.org";
      a.auth_type = "oauth2";
      std::string err;
      ASSERT_TRUE(store.add_account(a, err)) << err;
      ASSERT_TRUE(store.set_account_status(a.id, "authorizing", "", ""));
    }
  }
  EngineClient other(daemon);
  json status = other.call("status", json::object(), 20000);
  EXPECT_EQ(status.value("ok", false), true);
  EXPECT_EQ(status["result"]["accounts"].size(), 8u);
  EXPECT_EQ(other.result("status")["accounts"][0]["status"], "needs_reauth");
}

// Stores m as UID 1 of its folder, in an account of its own, for the
// daemon to find when it starts; the message's id ("" when not stored).
std::string store_alone(const EngineDaemon& daemon, Message m) {
  Store store(daemon.db_path());
  Account a;
  a.id = m.account_id;
  a.email = "me@example.org";
  Folder f;
  f.account_id = a.id;
  f.path = m.folder_path;
  m.uid = 1;
  std::string err, id;
  if (!store.add_account(a, err) || !store.upsert_folder(f) || !store.upsert_message(m, &id)) return "";
  return id;
}

// True when the engine ends the connection on fd (shuts it down or closes
// it) within timeout_ms, whatever it left unread there.
bool ended_by_engine(int fd, int timeout_ms) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Clients that stop reading hold up nobody: eight subscribers that never
// read a line, and events far larger than their sockets buffer (a folder
// path of 64 KiB in every folder_changed, 5 MiB of them for each). Every
// command is answered as it would be without them, where the engine once
// waited seconds for each stuck subscriber; a subscriber that reads gets
// every event, and the stuck ones are dropped.
TEST(Daemon, SubscribersThatNeverReadHoldUpNoOneElse) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  std::filesystem::create_directories(daemon.data_dir());
  Message m;
  m.account_id = "acc-stuck";
  m.folder_path = "Lists/" + std::string(64 << 10, 'f');
  m.message_id = "<stuck@example.org>";
  const std::string message_id = store_alone(daemon, m);
  ASSERT_FALSE(message_id.empty());
  ASSERT_TRUE(daemon.start());
  std::vector<std::unique_ptr<EngineClient>> stuck;
  for (int i = 0; i < 8; ++i) stuck.push_back(std::make_unique<EngineClient>(daemon, true));
  EngineClient reader(daemon, /*subscribe=*/true);
  EngineClient caller(daemon);

  for (int i = 0; i < 80; ++i) {
    json args{{"message_id", message_id}, {i % 2 == 0 ? "add" : "remove", {"followed-up"}}};
    json reply = caller.call("set_message_tags", args, 3000);
    ASSERT_EQ(reply.value("ok", false), true) << i << " " << reply;
    ASSERT_TRUE(reader.wait_event("folder_changed", 3000)) << i;
  }
  for (auto& c : stuck) EXPECT_TRUE(ended_by_engine(c->ipc().fd(), 15000));
  EXPECT_EQ(caller.result("status")["healthy"], true);
}

// Clients that read a long reply steadily but slowly get it whole, however
// long it takes: the engine drops a client only once it takes nothing for
// 5 s. A reply that took longer than 5 s to write was cut, and later one
// whose reader took longer than that to read one large piece the engine
// had queued: a reply of 30 MB to a reader of 2 KiB a second was cut
// after 219 KB.
TEST(Daemon, SlowButSteadyReadersGetALongReplyWhole) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  std::filesystem::create_directories(daemon.data_dir());
  const std::string body(2 << 20, 'b');  // far more than a socket holds
  Message m;
  m.account_id = "acc-slow";
  m.folder_path = "INBOX";
  m.message_id = "<long@example.org>";
  m.body_text = body;
  const std::string message_id = store_alone(daemon, m);
  ASSERT_FALSE(message_id.empty());
  ASSERT_TRUE(daemon.start());

  using std::chrono::milliseconds;
  const struct {
    const char* name;
    size_t piece;         // read at a time while reading slowly
    milliseconds pause;   // after each piece
    milliseconds slowly;  // how long it reads slowly; then the rest at once
  } readers[] = {
      {"at most 320 KB a second throughout", 16 << 10, milliseconds(50), milliseconds(3600000)},
      {"2 KiB a second for 7 s", 200, milliseconds(100), milliseconds(7000)},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    IpcClient slow(daemon.socket_path());
    ASSERT_TRUE(slow.handshake(daemon.token()));
    ASSERT_TRUE(slow.send_json(
        json{{"id", "long"}, {"cmd", "get_message"}, {"args", {{"message_id", message_id}}}}));
    std::string line;
    char chunk[64 << 10];
    const auto started = std::chrono::steady_clock::now();
    while (line.empty() || line.back() != '\n') {
      const bool slowly = std::chrono::steady_clock::now() - started < r.slowly;
      pollfd p{slow.fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 60000), 1) << "cut after " << line.size() << " bytes";
      ssize_t n = recv(slow.fd(), chunk, slowly ? r.piece : sizeof chunk, 0);
      ASSERT_GT(n, 0) << "cut after " << line.size() << " bytes";
      line.append(chunk, static_cast<size_t>(n));
      if (slowly) std::this_thread::sleep_for(r.pause);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    json reply = json::parse(line, nullptr, false);
    EXPECT_EQ(reply["id"], "long");
    EXPECT_EQ(reply["result"]["body_text"], body);
    slow.send_json(json{{"id", "after"}, {"cmd", "status"}});
    EXPECT_EQ(slow.read_json()["id"], "after");
  }
}

// Many clients at once, with the descriptor limit far above 1024: the
// engine serves every client that says hello (it once served 512 and
// refused the others), closes a connection that says none within 5 s, and
// all the while syncs and sends mail (the mail library's socket layer once
// aborted the engine as soon as it opened a mail connection with about a
// thousand clients connected).
class ManyClients : public MailDaemonTest {};

TEST_F(ManyClients, TheEngineServesThemAllAndGoesOnSyncing) {
  RaisedDescriptorLimit limit(4096);  // the engine started below inherits it
  if (!limit.raised()) GTEST_SKIP() << "the descriptor limit cannot be raised to 4096";
  mailbox->append("INBOX", dated_message("alpha", "Wed, 05 Mar 2025 10:00:00 +0000"));
  start();  // its subscribed client holds one connection

  constexpr size_t kClients = 1100;
  std::vector<std::unique_ptr<IpcClient>> idle;
  for (size_t i = 0; i < kClients; ++i) {
    idle.push_back(std::make_unique<IpcClient>(daemon->socket_path()));
    ASSERT_TRUE(idle.back()->handshake(daemon->token())) << i;
  }

  sync();
  EXPECT_EQ(sql_text("SELECT subject FROM messages WHERE folder_path='INBOX'"), "alpha");
  sql("UPDATE accounts SET smtp_host='127.0.0.1', smtp_tls=0, smtp_port=" +
      std::to_string(peers::port("SMTP_PORT_PLAIN")) + " WHERE id='" + kAccount + "'");
  EXPECT_EQ(client->result("send", args({{"to", {"many@example.test"}}, {"subject", "Sent"}}))
                .value("status", ""),
            "done");

  // A connection that says nothing is closed, without a word, once its 5 s
  // have passed.
  const auto connected = std::chrono::steady_clock::now();
  IpcClient silent(daemon->socket_path());
  EXPECT_TRUE(silent.closed_by_peer(15000));
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::seconds(4));
  for (auto& c : idle) {
    c->send_json(json{{"id", "after"}, {"cmd", "status"}});
    ASSERT_EQ(c->read_json()["id"], "after");
  }
  EXPECT_EQ(client->result("status")["healthy"], true);
}

// A request means one thing: one whose object, at any depth, names a key
// twice is refused whole (a reader that checks the first "cmd" could
// otherwise pass what the engine then runs as the second), before hello as
// after it.
TEST(Daemon, RequestsThatNameAKeyTwiceAreRefused) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  IpcClient greeting(daemon.socket_path());
  greeting.write_raw(R"({"id":"h","cmd":"hello","ipc_version":"1.0","session_token":"x",)"
                     R"("session_token":")" + daemon.token() + "\"}\n");
  EXPECT_EQ(greeting.read_json(),
            Engine::fail("h", "protocol", "duplicate key session_token", false, ""));
  EXPECT_TRUE(greeting.handshake(daemon.token()));

  // An audit row to lose: an account's removal is recorded.
  EngineClient client(daemon);
  const std::string account =
      client.result("add_account", {{"email", "ann@example.org"}})["id"].get<std::string>();
  client.result("remove_account", {{"account_id", account}});
  ASSERT_EQ(client.result("agent_audit_list")["entries"].size(), 1u);

  const struct {
    std::string line;
    std::string key;
  } refused[] = {
      {R"({"id":"1","cmd":"status","cmd":"agent_audit_clear"})", "cmd"},
      {R"({"id":"2","cmd":"agent_audit_clear","args":{},"args":{}})", "args"},
      {R"({"id":"3","cmd":"agent_audit_clear","args":{"x":[{"y":{"k":1,"k":1}}]}})", "k"},
  };
  for (const auto& r : refused) {
    client.ipc().write_raw(r.line + "\n");
    json reply = client.ipc().read_json();
    EXPECT_EQ(reply["error"]["message"], "duplicate key " + r.key) << r.line;
    EXPECT_EQ(reply["error"]["category"], "protocol") << r.line;
    EXPECT_EQ(reply["id"], json::parse(r.line)["id"]) << r.line;
  }
  EXPECT_EQ(client.result("agent_audit_list")["entries"].size(), 1u);
  // One key in two objects is no repeat.
  EXPECT_EQ(client.result("agent_audit_list", {{"filter", {{"k", 1}}}, {"other", {{"k", 1}}}})
                ["entries"].size(),
            1u);
}

TEST(Daemon, StopSignalsEndItCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    EngineDaemon daemon(dir.path());
    ASSERT_TRUE(daemon.start());
    EngineClient subscriber(daemon, /*subscribe=*/true);
    IpcClient stranger(daemon.socket_path());  // connected, never says hello
    EXPECT_EQ(subscriber.result("status")["healthy"], true);

    EXPECT_EQ(daemon.signal_and_wait(sig), 0);
    EXPECT_NE(daemon.stderr_text().find("orvane_engine: stopping"), std::string::npos) << daemon.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));
    // The store was closed: its last connection folds the log into the file.
    EXPECT_FALSE(std::filesystem::exists(daemon.db_path() + "-wal"));
    EXPECT_TRUE(stranger.closed_by_peer());
    EngineDaemon again(dir.path());
    EXPECT_TRUE(again.start());
  }
}

// True once pred holds, looked at every 25 ms for timeout_ms at most.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 30000) {
  for (int waited = 0; waited < timeout_ms; waited += 25) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

// A client that stops reading in the middle of a reply holds up the stop
// no longer than it would a second: the engine once waited out the stall
// it allows a reader, 80 s after one had read 3 MB of an 8 MB reply, with
// its socket gone and its database locked, so that no engine served the
// user and none could start.
TEST(Daemon, AReaderStalledInAReplyDoesNotHoldTheStop) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  std::filesystem::create_directories(daemon.data_dir());
  Message m;
  m.account_id = "acc-stalled";
  m.folder_path = "INBOX";
  m.message_id = "<stalled@example.org>";
  m.body_text = std::string(8 << 20, 'b');
  const std::string message_id = store_alone(daemon, m);
  ASSERT_FALSE(message_id.empty());
  ASSERT_TRUE(daemon.start());
  EngineClient subscriber(daemon, /*subscribe=*/true);

  IpcClient stalled(daemon.socket_path());
  ASSERT_TRUE(stalled.handshake(daemon.token()));
  ASSERT_TRUE(stalled.send_json(
      json{{"id", "long"}, {"cmd", "get_message"}, {"args", {{"message_id", message_id}}}}));
  size_t taken = 0;
  char chunk[64 << 10];
  while (taken < (3u << 20)) {
    pollfd p{stalled.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "cut after " << taken << " bytes";
    ssize_t n = recv(stalled.fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0) << "cut after " << taken << " bytes";
    taken += static_cast<size_t>(n);
  }

  EXPECT_EQ(daemon.signal_and_wait(SIGTERM, 20000), 0) << daemon.where_it_stands();
  EXPECT_TRUE(ended_by_engine(stalled.fd(), 0));
  EXPECT_TRUE(subscriber.ipc().closed_by_peer());
  EngineDaemon again(dir.path());
  EXPECT_TRUE(again.start());
}

// The work the stop lets end tells its end to the subscribed interface
// before it is closed: a send under way on a slow submission server, a
// calendar write whose server is slow to answer, each asked on a
// connection of its own, and a sync the stop cuts short. The interface
// once got none of their events: it was closed while the other
// connections' requests still ran, and before the syncs were stopped.
class DaemonStop : public MailDaemonTest {};

TEST_F(DaemonStop, SubscribersHearHowTheWorkItLetEndEnded) {
  ImapRelay imap;
  ImapRelay smtp({.target_port = peers::port("SMTP_PORT_PLAIN")});
  const std::string url = testing::radicale_url();
  peers::DavFaultProxy dav(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
  start(/*with_password=*/true, imap.port());
  sql("UPDATE accounts SET smtp_host='127.0.0.1', smtp_tls=0, smtp_port=" +
      std::to_string(smtp.port()) + " WHERE id='" + kAccount + "'");
  const std::string path = testing::make_calendar("stop");
  const std::string dav_account =
      client->result("add_account", {{"email", "stop-" + user + "@example.org"},
                                     {"username", peers::value("RADICALE_USER")},
                                     {"password", peers::value("RADICALE_PASSWORD")},
                                     {"dav_base_url", dav.url() + "/"}})
          .value("id", "");
  json receipt = client->result("sync_calendars", {{"account_id", dav_account}});
  ASSERT_TRUE(client->wait_event("sync_finished", 60000, [&](const json& d) {
    return d["op_id"] == receipt["op_id"] && d["result"] == "succeeded";
  }));
  std::string calendar;
  const json calendars = client->result("list_calendars", {{"account_id", dav_account}})["calendars"];
  for (const json& c : calendars)
    if (c["path"] == path) calendar = c["id"];
  ASSERT_FALSE(calendar.empty());

  imap.hold();  // the sync waits for the server's greeting
  smtp.hold();  // so does the send
  dav.add({.fault = peers::DavFaultProxy::Fault::hold, .method = "PUT", .path_prefix = path, .times = 1});
  const json stopped_sync = client->result("start_sync", args({{"background", false}}));
  ASSERT_TRUE(client->wait_event("account_status", 10000,
                                 [](const json& d) { return d["status"] == "syncing"; }));
  IpcClient writer(daemon->socket_path());
  ASSERT_TRUE(writer.handshake(daemon->token()));
  writer.send_json({{"id", "write"},
                    {"cmd", "create_calendar_event"},
                    {"args", {{"calendar_id", calendar},
                              {"event", {{"title", "Stop"},
                                         {"start", "2026-03-12T09:00:00Z"},
                                         {"end", "2026-03-12T10:00:00Z"}}}}}});
  ASSERT_TRUE(eventually([&] { return dav.held() == 1; }));
  // Last: the submission server gives up on a greeting held too long.
  IpcClient sender(daemon->socket_path());
  ASSERT_TRUE(sender.handshake(daemon->token()));
  const std::string to = "stop-" + user + "@example.test";
  sender.send_json({{"id", "send"}, {"cmd", "send"}, {"args", args({{"to", {to}}, {"subject", "Stop"}})}});
  ASSERT_TRUE(eventually([&] { return smtp.connections() == 1; }));

  kill(daemon->pid(), SIGTERM);
  // The engine is in its stop; then the servers answer.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(daemon->socket_path()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  smtp.release();
  dav.release();
  imap.release();  // where the send files its copy
  EXPECT_EQ(daemon->wait_exit(30000), 0) << daemon->where_it_stands();

  const json sent = sender.read_json(10000);
  ASSERT_EQ(sent.value("ok", false), true) << sent;
  const json written = writer.read_json(10000);
  ASSERT_EQ(written.value("ok", false), true) << written;
  const std::string send_item = sent["result"]["queue_id"];
  const std::string write_item = written["result"]["queued_op"];
  client->drain(10000);  // until the engine's end of the connection
  auto told = [&](const std::string& event, const std::string& key, const std::string& value) {
    for (const json& e : client->events())
      if (e["event"] == event && e["data"].value(key, "") == value) return e["data"];
    return json::object();
  };
  auto item_done = [&](const std::string& id) {
    for (const json& e : client->events())
      if (e["event"] == "queue_changed" && e["data"]["queue_id"] == id && e["data"]["status"] == "done")
        return true;
    return false;
  };
  SCOPED_TRACE(json(client->events()).dump());
  EXPECT_EQ(told("send_result", "queue_id", send_item).value("result", ""), "sent");
  EXPECT_TRUE(item_done(send_item));
  EXPECT_EQ(told("calendar_changed", "source", "writeback").value("calendar_id", ""), calendar);
  EXPECT_TRUE(item_done(write_item));
  EXPECT_EQ(told("sync_finished", "op_id", stopped_sync["op_id"]).value("result", ""), "cancelled");
  EXPECT_EQ(delivered_to(to).size(), 1u);
}

}  // namespace
}  // namespace orvane
