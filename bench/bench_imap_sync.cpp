// The engine's IMAP sync against mbsync (isync) pulling the same account
// into a Maildir, side by side in one run, on a Dovecot started from the
// test harness (testing/peers). One account of 3,000 generated messages of
// mixed kinds (about 76 MiB; 2,000 in INBOX, 1,000 in Archive).
//
// Each round, the engine and mbsync take turns (which one goes first
// alternates) at:
//   first:     a sync into a fresh store / a fresh Maildir;
//   unchanged: the same sync again, nothing new on the server;
//   new100:    100 messages appended to INBOX, then a sync (they are
//              expunged again after the round).
// Each round also times the server handing over the same mail with nothing
// done to it: one connection, UID FETCH 1:* BODY.PEEK[] of every folder,
// the answers read to their end without being parsed. That is the least a
// first sync can take on this server: raw over a plain connection, as
// mbsync is set up to read, and raw_tls after STARTTLS, as the engine reads
// (it upgrades every connection whose server offers it, and this server
// hands the mail over more slowly then). The engine's first sync is also
// timed over a plain connection, on the server's second loopback address
// where it offers no STARTTLS: plain_over_raw sets it against raw.
// Counters are medians over the rounds in seconds; speedup is mbsync's
// median over the engine's, over_raw and over_raw_tls the engine's over
// the raw fetches'.
// Every message must be stored.
//
//   bench_imap_sync [--rounds=N]      (default 5)

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "imap_server_side.h"
#include "mail_corpus.h"
#include "peers/loopback_listener.h"
#include "store/sql.h"
#include "transport/imap_sync.h"


namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kInbox = 2000;
constexpr int kArchive = 1000;
constexpr int kNew = 100;
int rounds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bench::Peers peers;

struct Setup {
  std::string dir;
  std::string user;
  std::string plain_host;  // where the server offers no STARTTLS
  int port = 0;
  uint64_t bytes = 0;
};

bool setup_done = false;

Setup* setup() {
  static Setup s;
  if (setup_done) return s.port ? &s : nullptr;
  setup_done = true;
  if (!peers.start()) return nullptr;
  s.port = std::atoi(peers.env["IMAP_PORT"].c_str());
  s.plain_host = peers.env["IMAP_PLAIN_HOST"];
  std::random_device rd;
  s.user = "t-bench-" + std::to_string(rd());
  char tmpl[] = "/tmp/orvane-bench-sync-XXXXXX";
  s.dir = mkdtemp(tmpl);
  bench::ServerSide server(s.port, s.user);
  for (int n = 0; n < kInbox + kArchive && server.ok(); ++n) {
    std::string raw = bench_mail::mixed_message(n);
    s.bytes += raw.size();
    server.append(n < kInbox ? "INBOX" : "Archive", raw, n % 3 != 0);
  }
  if (!server.ok()) s.port = 0;
  return s.port ? &s : nullptr;
}

Account account_of(const Setup& s, const std::string& host) {
  Account a;
  a.id = "acct-bench";
  a.email = s.user + "@example.org";
  a.imap_host = host;
  a.imap_port = s.port;
  a.imap_tls = false;
  a.username = s.user;
  a.provider_profile = "selfhosted";
  return a;
}

// One engine store of its own directory (database and attachment files).
struct EngineSide {
  std::string dir;
  std::string host;
  std::unique_ptr<Store> store;

  EngineSide(const Setup& s, int round, std::string host = "127.0.0.1")
      : dir(s.dir + "/engine-" + host + "-" + std::to_string(round)), host(std::move(host)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // A sync of the whole account; its time in seconds, or -1 when it failed.
  double sync(const Setup& s) {
    setenv("ORVANE_ATTACHMENTS_DIR", (dir + "/attachments").c_str(), 1);
    Clock::time_point start = Clock::now();
    if (!store) {
      store = std::make_unique<Store>(dir + "/engine.db");
      std::string err;
      store->add_account(account_of(s, host), err);
    }
    SyncResult r = imap_sync_account(*store, account_of(s, host), "", "testpw", false, {}, {});
    double t = seconds_since(start);
    return r.ok ? t : -1;
  }
  int64_t stored() {
    Statement st(store->db, "SELECT COUNT(*) FROM messages");
    return st.next_row() ? st.int64(0) : -1;
  }
};

// One mbsync Maildir with its configuration and sync state.
struct MbsyncSide {
  std::string dir;
  std::string config;

  MbsyncSide(const Setup& s, int round) : dir(s.dir + "/mbsync-" + std::to_string(round)) {
    fs::remove_all(dir);
    fs::create_directories(dir + "/mail");
    config = dir + "/mbsyncrc";
    std::ofstream out(config);
    out << "IMAPAccount bench\nHost 127.0.0.1\nPort " << s.port << "\nUser " << s.user
        << "\nPass testpw\nSSLType None\nAuthMechs LOGIN\n\n"
        << "IMAPStore far\nAccount bench\n\n"
        << "MaildirStore near\nPath " << dir << "/mail/\nInbox " << dir
        << "/mail/INBOX\nSubFolders Verbatim\n\n"
        << "Channel bench\nFar :far:\nNear :near:\nPatterns *\nCreate Near\nSync Pull\n"
        << "SyncState *\n";
  }
  double sync() {
    Clock::time_point start = Clock::now();
    int rc = bench::run({"mbsync", "-q", "-c", config, "-a"});
    double t = seconds_since(start);
    return rc == 0 ? t : -1;
  }
  int64_t stored() {
    int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir + "/mail")) {
      if (!e.is_regular_file()) continue;
      std::string parent = e.path().parent_path().filename().string();
      if (parent == "cur" || parent == "new") ++n;
    }
    return n;
  }
};

// The raw fetch: the folders' whole answers read on one connection, plain
// or upgraded with STARTTLS (the certificate unchecked: a loopback peer).
class RawFetch {
 public:
  RawFetch(int port, bool tls) : fd_(peers::connect_loopback(port)), tls_(tls) {}
  ~RawFetch() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  // Logs in and fetches every message of the folders; the time in seconds,
  // or -1 when a command failed.
  double fetch_all(const std::string& user, const std::vector<std::string>& folders) {
    Clock::time_point start = Clock::now();
    if (fd_ < 0 || !line()) return -1;
    if (tls_ && (!command("STARTTLS") || !handshake())) return -1;
    if (!command("LOGIN " + user + " testpw")) return -1;
    for (const std::string& folder : folders) {
      if (!command("SELECT " + folder) || !command("UID FETCH 1:* BODY.PEEK[]")) return -1;
    }
    command("LOGOUT");
    return seconds_since(start);
  }

 private:
  bool handshake() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
    return ssl_ && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }

  bool send(const std::string& out) {
    if (!ssl_) return peers::send_all(fd_, out.data(), out.size());
    size_t n = 0;
    return SSL_write_ex(ssl_, out.data(), out.size(), &n) == 1 && n == out.size();
  }

  // Sends a tagged command and reads up to its tagged answer; true on OK.
  bool command(const std::string& text) {
    const std::string tag = "r" + std::to_string(++tags_);
    if (!send(tag + " " + text + "\r\n")) return false;
    while (line()) {
      if (last_.rfind(tag + " ", 0) == 0) return last_.compare(tag.size() + 1, 2, "OK") == 0;
    }
    return false;
  }

  // Reads one response line into last_, skipping the literals it carries
  // ("{n}" at a line end, then n bytes) unread by anything else.
  bool line() {
    last_.clear();
    for (;;) {
      size_t eol = buf_.find("\r\n", pos_);
      if (eol == std::string::npos) {
        last_.append(buf_, pos_);
        buf_.clear();
        pos_ = 0;
        if (!fill()) return false;
        continue;
      }
      last_.append(buf_, pos_, eol - pos_);
      pos_ = eol + 2;
      size_t open = last_.rfind('{');
      if (last_.empty() || last_.back() != '}' || open == std::string::npos) return true;
      size_t literal = std::strtoull(last_.c_str() + open + 1, nullptr, 10);
      while (buf_.size() - pos_ < literal) {
        literal -= buf_.size() - pos_;
        buf_.clear();
        pos_ = 0;
        if (!fill()) return false;
      }
      pos_ += literal;
    }
  }

  bool fill() {
    char chunk[1 << 16];
    size_t got = 0;
    if (ssl_) {
      if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) return false;
    } else {
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      got = static_cast<size_t>(n);
    }
    buf_.append(chunk, got);
    return true;
  }

  int fd_;
  bool tls_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int tags_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  std::string last_;
};

void BM_SyncAgainstMbsync(benchmark::State& state) {
  Setup* s = setup();
  if (!s) {
    state.SkipWithError("peers, or filling the server, failed");
    return;
  }
  std::vector<double> engine_first, mbsync_first, plain_first, raw_first, raw_tls_first,
      engine_same, mbsync_same, engine_new, mbsync_new;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      EngineSide engine(*s, round);
      MbsyncSide mbsync(*s, round);
      const bool engine_first_turn = round % 2 == 0;
      auto both = [&](std::vector<double>& e, std::vector<double>& m) {
        if (engine_first_turn) e.push_back(engine.sync(*s));
        m.push_back(mbsync.sync());
        if (!engine_first_turn) e.push_back(engine.sync(*s));
      };
      both(engine_first, mbsync_first);
      {
        EngineSide plain(*s, round, s->plain_host);
        plain_first.push_back(plain.sync(*s));
        if (plain.stored() != kInbox + kArchive) plain_first.back() = -1;
        plain.store.reset();
        fs::remove_all(plain.dir);
      }
      raw_first.push_back(RawFetch(s->port, false).fetch_all(s->user, {"INBOX", "Archive"}));
      raw_tls_first.push_back(RawFetch(s->port, true).fetch_all(s->user, {"INBOX", "Archive"}));
      if (engine.stored() != kInbox + kArchive || mbsync.stored() != kInbox + kArchive) {
        state.SkipWithError(("not every message stored: engine " +
                             std::to_string(engine.stored()) + ", mbsync " +
                             std::to_string(mbsync.stored()))
                                .c_str());
        return;
      }
      both(engine_same, mbsync_same);
      std::vector<uint32_t> added;
      {
        bench::ServerSide server(s->port, s->user);
        for (int i = 0; i < kNew; ++i)
          added.push_back(server.append("INBOX", bench_mail::mixed_message(100000 + i), false));
      }
      both(engine_new, mbsync_new);
      if (engine.stored() != kInbox + kArchive + kNew ||
          mbsync.stored() != kInbox + kArchive + kNew) {
        state.SkipWithError("not every new message stored");
        return;
      }
      bench::ServerSide(s->port, s->user).expunge("INBOX", added);
      engine.store.reset();
      fs::remove_all(engine.dir);
      fs::remove_all(mbsync.dir);
    }
  }
  for (const auto* v : {&engine_first, &mbsync_first, &plain_first, &raw_first, &raw_tls_first,
                        &engine_same, &mbsync_same, &engine_new, &mbsync_new}) {
    if (std::find(v->begin(), v->end(), -1.0) != v->end()) {
      state.SkipWithError("a sync failed");
      return;
    }
  }
  state.counters["MiB"] = static_cast<double>(s->bytes) / (1 << 20);
  state.counters["first_engine_s"] = median(engine_first);
  state.counters["first_mbsync_s"] = median(mbsync_first);
  state.counters["first_speedup"] = median(mbsync_first) / median(engine_first);
  state.counters["first_raw_s"] = median(raw_first);
  state.counters["first_over_raw"] = median(engine_first) / median(raw_first);
  state.counters["first_raw_tls_s"] = median(raw_tls_first);
  state.counters["first_over_raw_tls"] = median(engine_first) / median(raw_tls_first);
  state.counters["first_plain_s"] = median(plain_first);
  state.counters["first_plain_over_raw"] = median(plain_first) / median(raw_first);
  state.counters["unchanged_engine_s"] = median(engine_same);
  state.counters["unchanged_mbsync_s"] = median(mbsync_same);
  state.counters["new100_engine_s"] = median(engine_new);
  state.counters["new100_mbsync_s"] = median(mbsync_new);
}
BENCHMARK(BM_SyncAgainstMbsync)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
  }
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i)
    if (std::string(argv[i]).rfind("--rounds=", 0) != 0) rest.push_back(argv[i]);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (setup_done) {
    if (Setup* s = setup()) fs::remove_all(s->dir);
  }
  return 0;
}
