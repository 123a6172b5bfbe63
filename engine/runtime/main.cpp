// orvane_engine: the mail, calendar and contacts engine daemon. It serves
// its clients on a Unix-domain socket until SIGTERM or SIGINT asks it to
// stop: then it stops accepting, removes its socket file, lets each client
// finish the request it is answering (a second at most for a reply the
// client does not read), has every running operation stop at its next
// cancel point, sends the subscribed clients the events of how that work
// ended, and closes the store.

#include <curl/curl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "commands/session_commands.h"
#include "exports/orvane_ffi.h"
#include "runtime/daemon_paths.h"
#include "runtime/engine.h"
#include "runtime/instance_lock.h"
#include "runtime/ipc_accept.h"
#include "runtime/ipc_connection.h"
#include "runtime/ipc_server.h"
#include "runtime/session_token.h"
#include "runtime/store_health_record.h"
#include "transport/connection.h"
#include "transport/vault.h"

namespace orvane {
namespace {

constexpr uint32_t kCoreAbiVersion = 1;
constexpr const char* kCoreIdentification = "orvane-core";
// The queue worker: a pass over the outgoing queue every 5 seconds, the
// first at once, until the engine stops; after each, while no operation
// runs, the memory the store no longer uses is given back. A running sync
// would take the pages again at once, and each trim holds up its
// allocations for milliseconds.
void queue_worker(Engine& engine) {
  while (!engine.stop.load(std::memory_order_acquire)) {
    try {
      engine.process_queue_once();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orvane_engine: queue pass failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "orvane_engine: queue pass failed (unknown exception)\n");
    }
    if (!engine.any_operation_running()) engine.store.release_idle_memory();
    for (int i = 0; i < 50 && !engine.stop.load(std::memory_order_acquire); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// The C library's allocator gives a thread a heap of its own when the
// process's heap is busy, up to eight per core, and each heap keeps a free
// top of twice the largest block freed so far (up to 64 MiB); malloc_trim
// gives back the free middle of every heap but the free top of the
// process's heap alone. After a burst of long lines and long replies from
// 20 clients the engine held a GiB that nothing used, spread over the
// heaps of its connections' threads. With one heap for all threads, the
// trims the engine does when a connection ends and when it is idle give
// back all it freed. Mapping large blocks on their own instead would free
// them at once, but a long reply would then fault in fresh pages for every
// block it takes (a 7 MB listing ten times slower). Set before any thread
// starts.
void set_allocator() { mallopt(M_ARENA_MAX, 1); }

// SIGTERM and SIGINT, blocked in every thread (threads inherit the mask of
// the one that starts them, so this comes first) and read from a
// descriptor by the accept loop: the stop then happens between accepts, in
// one place, instead of inside whatever a thread was doing.
int stop_signal_fd() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return -1;
  return signalfd(-1, &stop_signals, SFD_CLOEXEC);
}

// Exit status of a command line that cannot be followed.
constexpr int kUsageError = 2;

// The soft limit on open descriptors, often 1,024, raised to the hard one:
// every client connection takes one, and the store, the servers and the
// engine's own files need theirs beside them.
void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int run(int argc, char** argv) {
  // First of all: asking for help or the version, or mistyping an option,
  // must not create or open anything.
  DaemonArgs args;
  std::string err;
  if (!parse_daemon_args(argc, argv, args, err)) {
    std::fprintf(stderr, "orvane_engine: %s\n%s", err.c_str(), kDaemonUsage);
    return kUsageError;
  }
  if (args.help) {
    std::fputs(kDaemonUsage, stdout);
    return 0;
  }
  if (args.version) {
    std::printf("orvane_engine %s\n", kEngineVersion);
    return 0;
  }
  const DaemonPaths& paths = args.paths;
  set_allocator();

  // Passwords and tokens pass through this process's memory: no core file
  // of it is written, and no other process of the user may read it.
  prctl(PR_SET_DUMPABLE, 0);
  raise_descriptor_limit();

  const int signal_fd = stop_signal_fd();
  if (signal_fd < 0) {
    std::fprintf(stderr, "orvane_engine: cannot take the stop signals: %s\n", std::strerror(errno));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe: done once, before any
  // thread of the token or DAV clients can start a transfer.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "orvane_engine: cannot initialise the HTTP library\n");
    return 1;
  }

  uint32_t abi = orvane_core_abi_version();
  const char* identification = orvane_core_ping();
  if (abi != kCoreAbiVersion || identification == nullptr ||
      std::strcmp(identification, kCoreIdentification) != 0) {
    std::fprintf(stderr,
                 "orvane-engine: core library ABI mismatch (host expects %u, library reports %u); "
                 "refusing to start\n",
                 kCoreAbiVersion, abi);
    return 1;
  }

  const char* env_token = std::getenv("ORVANE_IPC_TOKEN");
  const bool token_from_env = env_token != nullptr && *env_token != '\0';
  if (token_from_env && std::strlen(env_token) < kMinSessionTokenLength) {
    std::fprintf(stderr, "orvane_engine: ORVANE_IPC_TOKEN is shorter than %zu bytes\n", kMinSessionTokenLength);
    return 1;
  }
  // Before anything is created: an engine refused its socket (another one
  // answers there) leaves no database file, directory or token behind.
  if (std::string taken = ipc_socket_taken(paths.socket); !taken.empty()) {
    std::fprintf(stderr, "orvane_engine: IPC listen failed on %s: %s\n", paths.socket.c_str(),
                 taken.c_str());
    return 1;
  }
  make_daemon_dirs(paths);
  // Before anything that writes: the token file, the store and its repairs,
  // the socket all belong to the engine that holds the lock. The lock is
  // let go only when the process ends, after the store has closed.
  bool held_elsewhere = false;
  if (instance_lock_take(paths.db, held_elsewhere, err) < 0) {
    if (held_elsewhere) {
      std::fprintf(stderr, "orvane_engine: another orvane_engine is using %s\n", paths.db.c_str());
    } else {
      std::fprintf(stderr, "orvane_engine: cannot lock the database %s: %s\n", paths.db.c_str(),
                   err.c_str());
    }
    return 1;
  }
  const std::string session_token =
      token_from_env ? std::string(env_token) : session_token_load_or_create(paths.token_file, err);
  if (session_token.empty()) {
    std::fprintf(stderr, "orvane_engine: %s\n", err.c_str());
    return 1;
  }

  keychain_init();
  netmail_runtime_init();

  // Read before the store opens: opening may change the file.
  const std::optional<bool> recorded_verdict = health_record_take(paths.db);
  auto owned_engine = std::make_unique<Engine>(paths.db);
  Engine& engine = *owned_engine;
  // A store that cannot be used is reported by the engine as it starts,
  // before this daemon listens; so is damage the verdict recorded by the
  // last clean stop names, for a database too large to check at once.
  if (recorded_verdict) engine.adopt_recorded_verdict(*recorded_verdict);
  // What a kill left of the vault's writes, and of accounts, goes before a
  // client is served.
  KcResult tidied = vault_remove_leftovers();
  if (!tidied.ok) std::fprintf(stderr, "orvane_engine: %s\n", tidied.message.c_str());
  engine.finish_password_changes();
  engine.forget_abandoned_credentials();
  engine.event_sink = broadcast_event;
  engine.private_paths = {paths.data_dir,        paths.db, paths.db + "-wal", paths.db + "-shm",
                          paths.db + "-journal", paths.token_file};
  for (std::string& file : vault_files()) engine.private_paths.push_back(std::move(file));

  ipc_server_t server;
  if (!ipc_server_listen(server, paths.socket, err)) {
    std::fprintf(stderr, "orvane_engine: IPC listen failed on %s: %s\n", paths.socket.c_str(),
                 err.c_str());
    return 1;
  }
  // The line tells clients where the session token is: in its file, or
  // in the environment variable that gave it.
  std::fprintf(stderr, "orvane_engine %s listening on %s db=%s token=%s\n", kEngineVersion,
               paths.socket.c_str(), paths.db.c_str(),
               token_from_env ? "$ORVANE_IPC_TOKEN" : paths.token_file.c_str());

  std::thread queue_thread;
  try {
    queue_thread = std::thread([&engine] { queue_worker(engine); });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "orvane_engine: cannot start the queue worker\n");
    return 1;
  }

  accept_connections(server.fd, signal_fd, engine, session_token);
  std::fprintf(stderr, "orvane_engine: stopping\n");
  close(server.fd);
  unlink(paths.socket.c_str());
  // No new operation starts from here on, and those running stop at their
  // next cancel point; the queue item under way ends before the engine
  // does, and the rest of its pass waits for the next start.
  engine.stop.store(true, std::memory_order_release);
  engine.cancel_operations();
  end_requests();
  queue_thread.join();
  // Subscribers hear how the work the stop let end ended (a send, a
  // calendar write, a sync cut short) before they are closed.
  engine.stop_operations();
  close_all_connections();
  // The engine stops its operations and closes the store; the verdict its
  // checks found is then kept for the next start, for the file as closed.
  const bool store_used = engine.store.db != nullptr && engine.store.store_error.empty();
  const std::optional<bool> verdict = store_used ? engine.store_verdict() : std::nullopt;
  owned_engine.reset();
  if (verdict) health_record_save(paths.db, *verdict);
  return 0;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) { return orvane::run(argc, argv); }
