// What an agent's send makes of the stored attachments its draft names,
// through the engine program's socket: a draft naming one 1 MiB attachment
// 100 times (refused before anything is read: the seconds to the refusal
// and the engine's peak memory meanwhile), and 20 sends awaiting approval,
// each carrying a 24 MiB attachment, the largest a send may carry, listed
// for the user (the seconds to the list and the engine's peak memory over
// what it held before: the list shows names and sizes, and reads no
// attachment's bytes).
//
//   bench_agent_attachments

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "daemon/engine_daemon.h"
#include "process_stats.h"
#include "store/tests/temp_dir.h"

namespace {

using namespace orvane;
using bench::status_mib;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writing 5 to clear_refs makes Linux drop the process's peak (VmHWM) to its present resident
// size. The temporary stream closes at the end of the statement, so the reset has reached the
// kernel before the next reading.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void BM_AgentSendAttachments(benchmark::State& state) {
  TempDir home;
  EngineDaemon daemon(home.path());
  if (!daemon.start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  EngineClient client(daemon);
  json begun = client.result("bulk_import_begin", {{"email", "bench@example.org"}});
  const std::string account = begun.value("account_id", "");
  const std::string session = begun.value("session_id", "");
  client.result("bulk_import_folders", {{"session_id", session}, {"folders", json::array({"INBOX"})}});
  std::vector<std::string> ids;
  // The sizes are 1048576 and 25165824 bytes. Each goes into the file name, which is also the
  // message's subject, and that is how the stored message is recognised again below.
  for (size_t bytes : {size_t{1} << 20, size_t{24} << 20}) {
    const std::string name = "file" + std::to_string(bytes) + ".pdf";
    // The temporary stream is flushed and closed here, so the file is whole on disk before the
    // import request names its path.
    std::ofstream(home.file(name), std::ios::binary) << std::string(bytes, 'z');
    json messages = json::array({{{"subject", name},
                                  {"message_id", "<" + name + "@example.org>"},
                                  {"attachments", {{{"filename", name},
                                                    {"mime_type", "application/pdf"},
                                                    {"source_path", home.file(name)}}}}}});
    client.result("bulk_import_messages",
                  {{"session_id", session}, {"folder", "INBOX"}, {"messages", messages}});
  }
  const json inbox = client.result("list_messages", {{"account_id", account}, {"folder", "INBOX"}});
  for (const json& head : inbox["messages"]) {
    json message = client.result("get_message", {{"message_id", head["id"]}});
    // The 1 MiB file first.
    const std::string id = message["attachments"][0].value("id", "");
    // The order of the listing is not relied on: whatever comes first, ids[0] ends as the 1 MiB
    // attachment and ids[1] as the 24 MiB one.
    if (message.value("subject", "") == "file1048576.pdf") ids.insert(ids.begin(), id);
    else ids.push_back(id);
  }
  // The loop below indexes ids[0] and ids[1] unchecked, so anything but two entries ends the run
  // here.
  if (ids.size() != 2) {
    state.SkipWithError("the attachments were not stored");
    return;
  }
  json agent = client.result("agent_register", {{"name", "bench"}});
  const std::string agent_id = agent.value("agent_id", "");
  const std::string token = agent.value("token", "");
  client.result("agent_set_grant", {{"agent_id", agent_id}, {"account_id", account},
                                    {"tier", "send"}, {"risk_acknowledged", true}});
  // The hourly cap is far above the 21 sends one iteration makes, so it does not get in the way.
  client.result("agent_set_send_prefs", {{"agent_id", agent_id}, {"strict", true}, {"hourly_cap", 10000}});
  // Hands back the whole reply, not just its result, so that the caller can read "ok" and tell a
  // refusal from a success.
  auto send = [&](const json& attachment_ids) {
    return client.call("agent_call", {{"token", token}, {"tool", "send"},
                                      {"args", {{"account_id", account}, {"to", {"bob@example.org"}},
                                                {"subject", "files"}, {"attachment_ids", attachment_ids}}}},
                       300000);
  };

  double repeated_s = 0, repeated_peak = 0, list_s = 0, list_peak = 0;
  bool repeated_refused = true, listed = true;
  for (auto _ : state) {
    json hundred = json::array();
    // One id 100 times over: 1 MiB in the store, but 100 MiB if every naming were loaded.
    for (int i = 0; i < 100; ++i) hundred.push_back(ids[0]);
    // The reset must precede the reading of `before`: the import has already raised the peak, and
    // a smaller rise now would not show above it.
    reset_peak(daemon.pid());
    double before = status_mib(daemon.pid(), "VmHWM");
    Clock::time_point start = Clock::now();
    repeated_refused = repeated_refused && send(hundred)["ok"] == false;
    repeated_s = seconds_since(start);
    repeated_peak = status_mib(daemon.pid(), "VmHWM") - before;

    // These sends run before the second reset, so their own memory stays out of the list's figure.
    // After one fails, && skips the rest.
    for (int i = 0; i < 20; ++i) listed = listed && send(json::array({ids[1]}))["ok"] == true;
    reset_peak(daemon.pid());
    before = status_mib(daemon.pid(), "VmHWM");
    start = Clock::now();
    // Reading the attachments of all 20 sends would come to 480 MiB, which the peak would show.
    json sends = client.result("agent_send_list", {{"limit", 20}}, 300000)["sends"];
    list_s = seconds_since(start);
    list_peak = status_mib(daemon.pid(), "VmHWM") - before;
    listed = listed && sends.size() == 20;
  }
  state.counters["hundred_names_refused"] = repeated_refused;
  state.counters["hundred_names_s"] = repeated_s;
  state.counters["hundred_names_peak_over_MiB"] = repeated_peak;
  state.counters["list_20_sends_of_24MiB_ok"] = listed;
  state.counters["list_20_sends_of_24MiB_s"] = list_s;
  state.counters["list_peak_over_MiB"] = list_peak;
}
// One iteration, since each leaves 20 more sends waiting in the same engine. The benchmark's own
// time also covers queuing them, so the counters hold the separate timings.
BENCHMARK(BM_AgentSendAttachments)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
