// Writes arbitrary bytes to one connection of the engine, as a client on
// its socket would: the connection loop frames them into lines, parses
// each, and hands every request after the handshake to the dispatcher,
// which answers with an engine on an in-memory store (a fresh one for
// every input, holding one account, folder, message and agent under fixed
// names the seeds and the dictionary use, so requests can reach past the
// lookups). Checked is what every client relies on: the connection
// neither crashes nor hangs, and each line it writes is one JSON object,
// a reply envelope or an event.
//
// Commands that reach a server (syncs, sends, sign-ins, fetches, and the
// writes that run a queue pass at once) are left out before the bytes are
// written: the fuzzer must not make connections, and the accounts it
// creates name made-up hosts.
//
// Built by scripts/test.sh in build/fuzz, which also runs it for a few
// seconds. Run it by hand from the repository root, e.g.:
//   build/fuzz/engine/runtime/fuzz/fuzz_request_line /tmp/request-corpus \
//     engine/runtime/fuzz/seeds -dict=engine/runtime/fuzz/request.dict \
//     -max_len=4096 -max_total_time=600

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "agent/agent_token.h"
#include "runtime/engine.h"
#include "runtime/ipc_connection.h"
#include "store/base/json_bounded_parse.h"
#include "store/store.h"
#include "transport/connection.h"
#include "transport/vault.h"

namespace orvane {
namespace {

const std::string kToken = "fuzz-session-token-0123456789abcdef";

void check(bool ok) {
  if (!ok) std::abort();
}

std::string home() {
  static const std::string dir = [] {
    char templ[] = "/tmp/orvane-fuzz-XXXXXX";
    check(mkdtemp(templ) != nullptr);
    // The vault, its key file and the attachment files go here.
    setenv("HOME", templ, 1);
    unsetenv("ORVANE_VAULT_FILE");
    unsetenv("ORVANE_KEYCHAIN_FILE");
    unsetenv("ORVANE_ATTACHMENTS_DIR");
    keychain_init();
    netmail_runtime_init();
    return std::string(templ);
  }();
  return dir;
}

bool reaches_server(const std::string& cmd) {
  static const std::set<std::string> commands{
      "start_sync",           "sync_folder",           "rebuild_account",
      "sync_calendars",       "sync_contacts",         "send",
      "queue_retry",          "oauth_complete",        "fetch_attachment",
      "refetch_message",      "create_calendar_event", "update_calendar_event",
      "delete_calendar_event", "create_contact",       "update_contact",
      "delete_contact",
  };
  return commands.contains(cmd);
}

// The input without the lines that would make the engine contact a server;
// every other byte stays as it was, framing included.
std::string without_server_work(const std::string& input) {
  std::string out;
  size_t start = 0;
  while (start < input.size()) {
    size_t lf = input.find('\n', start);
    size_t end = lf == std::string::npos ? input.size() : lf + 1;
    std::string line = input.substr(start, end - start);
    json request;
    std::string body = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
    if (json_parse_bounded(body, JsonBounds{kMaxRequestDepth}, request) != JsonParse::ok ||
        !reaches_server(js_value(request, "cmd", ""))) {
      out += line;
    }
    start = end;
  }
  return out;
}

// What the seeds name: account "acc-fuzz" with its INBOX and message
// "msg-fuzz", and agent "agt-fuzz" holding the send tier there, whose token
// is "orva.fuzz".
void seed(Store& store) {
  Account a;
  a.id = "acc-fuzz";
  a.email = "fuzz@example.test";
  std::string err;
  check(store.add_account(a, err));
  Folder inbox;
  inbox.account_id = a.id;
  inbox.path = "INBOX";
  check(store.upsert_folder(inbox));
  Message m;
  m.id = "msg-fuzz";
  m.account_id = a.id;
  m.folder_path = "INBOX";
  m.uid = 1;
  m.message_id = "<fuzz@example.test>";
  m.subject = "fuzz";
  m.date_iso = "2024-01-01T00:00:00Z";
  check(store.upsert_message(m));
  AgentRecord agent;
  agent.id = "agt-fuzz";
  agent.name = "fuzz";
  agent.token_hash = sha256_hex("orva.fuzz");
  check(store.agent_create(agent));
  check(store.agent_set_grant(agent.id, a.id, "send", 0));
}

void check_line(const std::string& line) {
  json j = json::parse(line);  // throws, and so fails, on anything that is not JSON
  check(j.is_object());
  if (j.contains("event")) return;
  check(j["id"].is_string() && j["ok"].is_boolean());
  if (j["ok"]) {
    check(j.contains("result"));
    return;
  }
  const json& e = j["error"];
  static const std::set<std::string> categories{"local",  "protocol",          "auth",
                                                "network", "server", "store_unavailable",
                                                "no_carddav"};
  check(e.is_object() && e.size() == 4 && categories.contains(e["category"].get<std::string>()));
  check(e["message"].is_string() && e["retryable"].is_boolean() && e["owner"].is_string());
}

}  // namespace
}  // namespace orvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::string dir = home();
  std::filesystem::remove_all(dir + "/.orvane");
  // The client says hello before the rest, unless the input starts with
  // "!" and so sends whatever it holds first.
  const bool hello = size == 0 || data[0] != '!';
  std::string input = without_server_work(std::string(reinterpret_cast<const char*>(data), size));
  if (hello) {
    input = json{{"cmd", "hello"}, {"ipc_version", "1.0"}, {"session_token", kToken}}.dump() +
            "\n" + input;
  }

  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  Engine engine(":memory:");
  seed(engine.store);
  std::thread server([&] { connection_loop(fds[0], engine, kToken, std::chrono::seconds(5)); });
  std::thread client([&] {
    size_t sent = 0;
    while (sent < input.size()) {
      ssize_t n = send(fds[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the engine closed the connection
      sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
  });

  std::string replies;
  char chunk[8192];
  for (ssize_t n; (n = recv(fds[1], chunk, sizeof chunk, 0)) > 0;) replies.append(chunk, static_cast<size_t>(n));
  client.join();
  server.join();
  close(fds[1]);

  size_t start = 0;
  for (size_t lf; (lf = replies.find('\n', start)) != std::string::npos; start = lf + 1) {
    check_line(replies.substr(start, lf - start));
  }
  check(start == replies.size());  // nothing but whole lines
  return 0;
}
