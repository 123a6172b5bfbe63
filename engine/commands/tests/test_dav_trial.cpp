// A seeded randomized trial of calendar and contact write-back, on
// Radicale and on Xandikos. One engine program (the user's side: creates,
// edits, deletes of events, of one occurrence of a series, and of cards;
// queue_retry and queue_drop; syncs; kill -9 and a start again) shares a
// calendar and an address book with a second client writing to the server
// directly, as a phone does (edits, occurrences overridden or excluded,
// deletes, and the same UID made again at the same name). The engine
// reaches the server through a fault proxy: a write's answer lost after
// the server carried it out (the engine giving up waiting, or killed
// meanwhile), 503, 403 and 401; a 412 comes from the phone's writes.
//
// At quiescence (no faults, every change not kept as a conflict settled,
// then a sync) it checks, against the history of every write
// (dav_trial_model.h): each user change is on the server or kept in a
// conflict holding the user's version, no change of the phone's the user
// did not also change is undone, the engine lists what the server holds,
// nothing is there twice, and no series contradicts itself.
//
// The test command runs a fixed set of seeds on each server; a longer run
// of any seeds is scripts/dav_trial.sh, which names them to the
// DavTrialNamed test. A failing seed prints the command that runs it again
// and its trail (ORVANE_DAV_TRIAL_TRAIL shows the trail of a passing one).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "commands/tests/account_daemon.h"
#include "commands/tests/dav_peers.h"
#include "commands/tests/dav_trial_model.h"
#include "commands/tests/dav_trial_texts.h"
#include "peers/dav_fault_proxy.h"

namespace orvane {
namespace {

using peers::DavFaultProxy;
using testing::CurlReply;
using testing::DavServer;
using trial::Kind;
using trial::kGone;
using trial::Who;
using trial::Written;

// The seeds the test command runs on each server, and the steps of each
// trial.
const std::vector<unsigned> kFixedSeeds = {2, 3};
const int kFixedSteps = 12;
// The engine's time-out for one DAV exchange, in seconds: an answer held
// longer is lost to it.
const char kTimeout[] = "2";

struct TrialCase {
  std::string server;
  unsigned seed;
};

std::vector<TrialCase> fixed_cases() {
  std::vector<TrialCase> out;
  for (const char* server : {"Radicale", "Xandikos"})
    for (unsigned seed : kFixedSeeds) out.push_back({server, seed});
  return out;
}

// The value of an environment variable, "" when unset.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The seeds named by text ("7", "1-300", "3,9,20-40").
std::vector<unsigned> seeds_named(const std::string& text) {
  std::vector<unsigned> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    size_t dash = part.find('-');
    unsigned first = static_cast<unsigned>(std::strtoul(part.c_str(), nullptr, 10));
    unsigned last =
        dash == std::string::npos ? first : static_cast<unsigned>(std::strtoul(part.c_str() + dash + 1, nullptr, 10));
    for (unsigned s = first; s <= last; ++s) out.push_back(s);
  }
  return out;
}

int port_of(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// "20260310T100000Z" as the engine's ISO form.
std::string iso_of(const std::string& t) {
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(9, 2) + ":" + t.substr(11, 2) +
         ":" + t.substr(13, 2) + "Z";
}

// The fault a user's write meets.
enum class Fault { none, unavailable, forbidden, unauthorized, lost, lost_killed, killed };

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::none: return "";
    case Fault::unavailable: return " [503]";
    case Fault::forbidden: return " [403]";
    case Fault::unauthorized: return " [401]";
    case Fault::lost: return " [answer lost]";
    case Fault::lost_killed: return " [answer held, engine killed]";
    case Fault::killed: return " [engine killed after the local change]";
  }
  return "";
}

// What the engine lists of one event or card: its ids and its fields.
struct Listed {
  std::string id;  // the event's master, or the contact
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> instance_ids;  // "occN" -> the occurrence's instance_id
};

class Trial {
 public:
  Trial(const std::string& server_name, unsigned seed, int steps)
      : server_name_(server_name),
        seed_(seed),
        steps_(steps),
        random_(seed),
        peer_(server_name == "Radicale" ? testing::radicale_own_server("trial") : testing::xandikos_server()),
        proxy_(port_of(peer_.url), seed),
        engine_(nullptr, {{"ORVANE_DAV_TIMEOUT", kTimeout}}) {}

  void run() {
    ASSERT_TRUE(engine_.started());
    set_up();
    if (::testing::Test::HasFatalFailure()) return;
    try {
      for (step_ = 1; step_ <= steps_ && violations_.empty(); ++step_) take_step();
      step_ = steps_ + 1;
      if (violations_.empty()) settle();
      if (violations_.empty()) check();
    } catch (const EngineGone&) {
      violation("the engine did not start again after kill -9");
    }
    report();
  }

 private:
  // ---- the trail and its verdicts ----

  void note(const std::string& what, const std::string& uid = "") {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    trail_.push_back({step_, uid, what, ms.count()});
  }
  void violation(const std::string& what) { violations_.push_back(what); }

  // Whether text names uid as a word ("ue1" is not in "ue12").
  static bool names(const std::string& text, const std::string& uid) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (size_t at = text.find(uid); at != std::string::npos; at = text.find(uid, at + 1)) {
      const size_t end = at + uid.size();
      if ((at == 0 || !word(text[at - 1])) && (end == text.size() || !word(text[end]))) return true;
    }
    return false;
  }

  void report() {
    std::ostringstream summary;
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began_);
    summary << server_name_ << " seed " << seed_ << ": " << steps_ << " steps, " << kills_ << " kills, " << lost_
            << " answers lost, " << faults_ << " other faults, " << conflicts_kept_ << " conflicts kept at the end, "
            << took.count() << " s";
    std::cout << "[dav trial] " << summary.str() << (violations_.empty() ? ", no violation" : ", VIOLATED") << "\n";
    if (violations_.empty()) {
      // A trial that passes shows its trail when asked (to see what a seed does).
      if (std::getenv("ORVANE_DAV_TRIAL_TRAIL") != nullptr)
        for (const Trailed& t : trail_) std::cout << "  " << line_of(t) << "\n";
      return;
    }
    std::ostringstream out;
    out << "The trial on " << server_name_ << " with seed " << seed_ << " found:\n";
    std::set<std::string> uids;
    for (const std::string& v : violations_) {
      out << "  - " << v << "\n";
      for (const auto& [uid, r] : model_.resources())
        if (names(v, uid)) uids.insert(uid);
    }
    out << "Run it again: STEPS=" << steps_ << " scripts/dav_trial.sh " << seed_ << " " << server_name_ << "\n";
    for (const std::string& uid : uids) {
      out << "The steps that touched " << uid << ", with the syncs and restarts:\n";
      for (const Trailed& t : trail_)
        if (t.uid == uid || t.uid == "*") out << "  " << line_of(t) << "\n";
    }
    out << "The whole trail:\n";
    for (const Trailed& t : trail_) out << "  " << line_of(t) << "\n";
    ADD_FAILURE() << out.str();
  }

  // ---- setting up ----

  void set_up() {
    if (server_name_ == "Radicale") {
      cal_path_ = "/" + peer_.user + "/" + testing::unique_name("trial-cal") + "/";
      book_path_ = "/" + peer_.user + "/" + testing::unique_name("trial-book") + "/";
      testing::create_collection(peer_.url, cal_path_, peer_.user, peer_.password, "MKCALENDAR",
                                 testing::mkcalendar_body("Trial"));
      testing::create_collection(peer_.url, book_path_, peer_.user, peer_.password, "MKCOL",
                                 testing::mkcol_address_book_body("Trial"));
    } else {
      cal_path_ = testing::make_xandikos_collection("trial-cal");
      book_path_ = testing::make_xandikos_collection("trial-book", true);
    }
    proxy_.list_only({cal_path_, book_path_});
    // Twenty days ahead, at midnight: inside the engine's window.
    const int64_t day = 86400;
    first_day_ = (std::time(nullptr) / day + 20) * day;
    for (const char* uid : {"pe1", "pe2"}) phone_creates(uid, Kind::event);
    for (const char* uid : {"ps1", "ps2"}) phone_creates(uid, Kind::series);
    for (const char* uid : {"pc1", "pc2", "pc3"}) phone_creates(uid, Kind::card);
    account_ = engine_.add_dav_account(peer_.user, peer_.password, proxy_.url());
    for (const char* cmd : {"sync_calendars", "sync_contacts"}) {
      // A loaded machine may keep an answer past the engine's short time-out.
      for (int attempt = 0; attempt < 3 && !sync(cmd); ++attempt) {
      }
    }
    const json calendars = client().result("list_calendars", {{"account_id", account_}})["calendars"];
    for (const json& c : calendars)
      if (c["path"] == cal_path_) calendar_id_ = c["id"];
    const json books = client().result("list_address_books", {{"account_id", account_}})["books"];
    for (const json& b : books)
      if (b["path"] == book_path_) book_id_ = b["id"];
    ASSERT_FALSE(calendar_id_.empty() || book_id_.empty()) << "the engine did not find the trial's collections";
  }

  // A start no other resource of the trial has ("20260310T100000Z" form).
  std::string next_start() {
    time_t at = static_cast<time_t>(first_day_ + 86400 * 6 * starts_++ + 9 * 3600);
    struct tm t;
    gmtime_r(&at, &t);
    char out[32];
    strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &t);
    return out;
  }

  EngineClient& client() { return engine_.client(); }

  // ---- one step ----

  void take_step() {
    forget_events(client());
    const std::vector<std::pair<int, std::function<void()>>> actions = {
        {14, [&] { user_edits_event(); }},   {10, [&] { user_changes_occurrence(); }},
        {5, [&] { user_creates_event(); }},  {4, [&] { user_deletes_event(); }},
        {12, [&] { user_edits_card(); }},    {4, [&] { user_creates_card(); }},
        {4, [&] { user_deletes_card(); }},   {16, [&] { phone_edits(); }},
        {4, [&] { phone_deletes(); }},       {4, [&] { phone_makes_again(); }},
        {6, [&] { user_retries(); }},        {6, [&] { user_drops(); }},
        {5, [&] { sync(pick(2) ? "sync_calendars" : "sync_contacts"); }},
        {3, [&] { kill_and_restart("between steps"); }},
    };
    int total = 0;
    for (const auto& a : actions) total += a.first;
    int draw = pick(total);
    for (const auto& a : actions) {
      if (draw < a.first) {
        a.second();
        return;
      }
      draw -= a.first;
    }
  }

  int pick(int n) { return n <= 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <typename T>
  const T& pick_of(const std::vector<T>& v) {
    return v[pick(static_cast<int>(v.size()))];
  }

  Fault pick_fault() {
    const std::vector<std::pair<int, Fault>> faults = {{50, Fault::none},        {14, Fault::unavailable},
                                                       {8, Fault::forbidden},    {5, Fault::unauthorized},
                                                       {12, Fault::lost},        {5, Fault::lost_killed},
                                                       {6, Fault::killed}};
    int draw = pick(100);
    for (const auto& [weight, fault] : faults) {
      if (draw < weight) return fault;
      draw -= weight;
    }
    return Fault::none;
  }

  std::string value(char who, const std::string& field) {
    static const std::map<std::string, std::string> letters{
        {"title", "t"}, {"location", "l"}, {"description", "d"}, {"note", "n"}, {"org", "o"}, {"jobtitle", "j"}};
    std::string letter = letters.count(field) ? letters.at(field) : "v";
    return std::string(1, who) + std::to_string(step_) + letter;
  }

  // ---- what the engine lists ----

  std::map<std::string, Listed> listed_events() {
    std::map<std::string, Listed> out;
    json list = client().result("list_calendar_events",
                                {{"calendar_id", calendar_id_}, {"from_epoch", 0},
                                 {"to_epoch", first_day_ + 86400 * 400}})["events"];
    std::map<std::string, std::set<std::string>> instances;
    for (const json& o : list) {
      const std::string uid = o.value("icsuid", "");
      trial::Resource* r = model_.find(uid);
      Listed& l = out[uid];
      if (!o.value("is_override", false)) {
        if (!l.id.empty() && l.id != o.value("event_id", "")) violation("the engine lists " + uid + " twice");
        l.id = o.value("event_id", "");
        l.fields["title"] = o.value("title", "");
        l.fields["location"] = o.value("location", "");
        l.fields["description"] = o.value("description", "");
      }
      if (r == nullptr || r->kind != Kind::series) continue;
      const std::string instance = trial::time_key(o.value("instance_id", ""));
      if (!instances[uid].insert(instance).second)
        violation("the engine lists occurrence " + instance + " of " + uid + " twice");
      for (int k = 0; k < trial::kOccurrences; ++k) {
        const std::string field = "occ" + std::to_string(k);
        if (trial::time_key(trial::days_after(r->start, k)) != instance) continue;
        l.instance_ids[field] = o.value("instance_id", "");
        l.fields[field] = o.value("is_override", false) ? "o:" + o.value("title", "") : "normal";
      }
    }
    for (auto& [uid, l] : out) {
      trial::Resource* r = model_.find(uid);
      if (r == nullptr) continue;
      if (l.id.empty()) {
        // Every occurrence overridden or excluded: the series' own fields
        // are the master's.
        std::vector<std::string> ids =
            engine_.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "' AND recurrence_id=''");
        if (!ids.empty()) {
          l.id = ids[0];
          json e = client().result("get_calendar_event", {{"event_id", l.id}});
          for (const char* f : {"title", "location", "description"}) l.fields[f] = e.value(f, "");
        }
      }
      for (int k = 0; r->kind == Kind::series && k < trial::kOccurrences; ++k)
        l.fields.emplace("occ" + std::to_string(k), "ex");
    }
    // A series whose every occurrence is excluded lists none.
    for (const auto& [uid, r] : model_.resources()) {
      if (r.kind != Kind::series || out.count(uid)) continue;
      std::vector<std::string> ids = engine_.column("SELECT id FROM cal_events WHERE calendar_id='" + calendar_id_ +
                                                    "' AND icsuid='" + uid + "' AND recurrence_id=''");
      if (ids.empty()) continue;
      Listed& l = out[uid];
      l.id = ids[0];
      json e = client().result("get_calendar_event", {{"event_id", l.id}});
      for (const char* f : {"title", "location", "description"}) l.fields[f] = e.value(f, "");
      for (int k = 0; k < trial::kOccurrences; ++k) l.fields["occ" + std::to_string(k)] = "ex";
    }
    return out;
  }

  std::map<std::string, Listed> listed_cards() {
    std::map<std::string, Listed> out;
    const json contacts = client().result("list_contacts", {{"book_id", book_id_}})["contacts"];
    for (const json& c : contacts) {
      const std::string uid = c.value("uid", "");
      if (out.count(uid)) violation("the engine lists card " + uid + " twice");
      Listed& l = out[uid];
      l.id = c.value("id", "");
      for (const char* f : {"note", "org", "title"}) l.fields[f] = c.value(f, "");
    }
    return out;
  }

  // The engine's listing of the resource's field as the parent of a user's
  // write; a value nobody wrote is a violation.
  std::string seen_by_user(const std::string& uid, const std::string& field, const Listed& l) {
    auto it = l.fields.find(field);
    std::string text = it == l.fields.end() ? kGone : it->second;
    if (!model_.find(uid)->fields.at(field).knows(text))
      violation("the engine lists " + uid + " " + field + " as \"" + text + "\", which nobody wrote");
    return text;
  }

  // ---- the user's writes ----

  // The user's write command of the resource uid in collection (its
  // server write a PUT or a DELETE; what the trail says of it), under a
  // fault drawn, which writes made; whether its local change was made.
  // The writes of one that was not never happened.
  bool user_write(const std::string& uid, const std::string& what, const std::string& cmd, const json& args,
                  const std::string& method, const std::string& collection, const std::vector<Written>& writes) {
    const Fault fault = pick_fault();
    note(what + fault_name(fault), uid);
    std::string item, status;
    const bool made = send_write(uid, cmd, args, method, collection, fault, item, status);
    if (!made) forget(writes);
    remember(item, writes);
    note("  " + (made ? (item.empty() ? std::string("made, no item known") : item + " " + status) : "refused"), uid);
    return made;
  }

  // Sends the command under fault; whether its local change was made, its
  // queue item and status when the reply named them.
  bool send_write(const std::string& uid, const std::string& cmd, const json& args, const std::string& method,
                  const std::string& collection, Fault fault, std::string& item, std::string& status) {
    forget_events(client());
    if (fault == Fault::none || fault == Fault::unavailable || fault == Fault::forbidden ||
        fault == Fault::unauthorized) {
      const int hits = proxy_.hits();
      if (fault != Fault::none) {
        proxy_.add({.fault = fault == Fault::unavailable ? DavFaultProxy::Fault::unavailable
                             : fault == Fault::forbidden ? DavFaultProxy::Fault::forbidden
                                                         : DavFaultProxy::Fault::unauthorized,
                    .method = method,
                    .path_prefix = collection,
                    .times = 1});
      }
      json reply = client().call(cmd, args, 120000);
      proxy_.clear();
      if (proxy_.hits() > hits) {
        faults_ += 1;
        // As a client asked for the password signs in again.
        if (fault == Fault::unauthorized)
          client().call("update_account", {{"account_id", account_}, {"password", peer_.password}});
      }
      item = reply.is_object() && reply.contains("result") ? reply["result"].value("queued_op", "") : "";
      status = reply.is_object() && reply.contains("result") ? reply["result"].value("queue_status", "") : "";
      return reply.value("ok", false);
    }
    // The command goes on a connection of its own, whose reply a kill may
    // cut off; the subscribed client hears of its local change.
    IpcClient side(engine_.daemon().socket_path());
    EXPECT_TRUE(side.handshake(engine_.daemon().token()));
    if (fault != Fault::killed)
      proxy_.add({.fault = DavFaultProxy::Fault::hold, .method = method, .path_prefix = collection, .times = 1});
    side.send_json({{"id", "w"}, {"cmd", cmd}, {"args", args}});
    std::optional<json> reply;
    bool made = false;
    auto told = [&] {
      client().drain(25);
      for (const json& e : client().events()) {
        const std::string name = e.value("event", "");
        made |= (name == "calendar_changed" || name == "contacts_changed") &&
                e["data"].value("source", "").rfind("local_", 0) == 0;
      }
    };
    // Until the local change is told (a kill), or the write's answer is
    // held (a lost answer), or the reply comes first.
    for (int waited = 0; waited < 30000 && !reply && (fault == Fault::killed ? !made : proxy_.held() == 0);
         waited += 50) {
      if (std::optional<std::string> line = side.read_line(25)) reply = json::parse(*line, nullptr, false);
      told();
    }
    // A held answer may be another item's, whose write a queue pass began
    // before the command's own change was made.
    for (int waited = 0; waited < 5000 && !reply && !made && proxy_.held() > 0; waited += 25) told();
    if (fault == Fault::killed) {
      if (reply) made = reply->value("ok", false);
      if (made) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(250)));
        kill_and_restart("during the write of " + uid);
        adopt_new_items(uid, item);
      }
      return made;
    }
    if (proxy_.held() > 0) {
      lost_ += 1;
      if (fault == Fault::lost_killed && made) {
        kill_and_restart("while the answer to the write of " + uid + " was held");
        proxy_.release();
        proxy_.clear();
        adopt_new_items(uid, item);
        return true;
      }
    }
    if (!reply) reply = side.read_json(120000);
    proxy_.release();
    proxy_.clear();
    item = reply->is_object() && reply->contains("result") ? (*reply)["result"].value("queued_op", "") : "";
    status = reply->is_object() && reply->contains("result") ? (*reply)["result"].value("queue_status", "") : "";
    return reply->value("ok", false);
  }

  // The queue item of a write whose reply was lost with the engine: the
  // queue's item of the resource not seen before (none when it was done).
  void adopt_new_items(const std::string& uid, std::string& item) {
    const trial::Resource* r = model_.find(uid);
    const std::set<std::string> seen_before = items_seen_;
    for (const json& q : queue()) {
      const std::string id = q.value("id", "");
      const json& p = q["payload"];
      const bool ours = p.value("icsuid", p.value("uid", "")) == uid || (!r->href.empty() && p.value("href", "") == r->href);
      if (!seen_before.count(id) && ours) item = id;
    }
  }

  void remember(const std::string& item, const std::vector<Written>& writes) {
    if (item.empty()) return;
    items_seen_.insert(item);
    auto& list = item_writes_[item];
    list.insert(list.end(), writes.begin(), writes.end());
  }

  // The writes of a command that was not carried out never happened.
  void forget(const std::vector<Written>& writes) {
    for (const Written& w : writes) model_.drop(w);
  }

  void user_edits_event() {
    std::map<std::string, Listed> listed = listed_events();
    std::vector<std::string> uids;
    for (const auto& [uid, l] : listed)
      if (model_.find(uid) && !l.id.empty()) uids.push_back(uid);
    if (uids.empty()) return;
    const std::string uid = pick_of(uids);
    std::vector<std::string> fields{"title", "location", "description"};
    std::shuffle(fields.begin(), fields.end(), random_);
    fields.resize(1 + pick(2));
    json event = json::object();
    std::vector<Written> writes;
    std::string said;
    for (const std::string& f : fields) {
      const std::string v = value('u', f);
      writes.push_back(model_.write(uid, f, v, Who::user, seen_by_user(uid, f, listed[uid]), step_));
      event[f] = v;
      said += " " + f + "=" + v;
    }
    user_write(uid, "the user edits " + uid + said, "update_calendar_event",
               {{"event_id", listed[uid].id}, {"event", event}}, "PUT", cal_path_, writes);
  }

  void user_changes_occurrence() {
    std::map<std::string, Listed> listed = listed_events();
    std::vector<std::string> uids;
    for (const auto& [uid, l] : listed)
      if (model_.find(uid) && model_.find(uid)->kind == Kind::series && !l.id.empty() && !l.instance_ids.empty())
        uids.push_back(uid);
    if (uids.empty()) return;
    const std::string uid = pick_of(uids);
    std::vector<std::string> occurrences;
    for (const auto& [field, id] : listed[uid].instance_ids) occurrences.push_back(field);
    const std::string field = pick_of(occurrences);
    const std::string instance = listed[uid].instance_ids[field];
    const bool exclude = pick(2) == 0;
    const std::string v = exclude ? "ex" : "o:" + value('u', field);
    std::vector<Written> writes{model_.write(uid, field, v, Who::user, seen_by_user(uid, field, listed[uid]), step_)};
    json args{{"event_id", listed[uid].id}, {"scope", "instance"}, {"instance_id", instance}};
    if (!exclude) args["event"] = {{"title", v.substr(2)}};
    user_write(uid,
               "the user " + std::string(exclude ? "excludes " : "overrides ") + uid + " " + field +
                   (exclude ? "" : " as " + v.substr(2)),
               exclude ? "delete_calendar_event" : "update_calendar_event", args, "PUT", cal_path_, writes);
  }

  void user_creates_event() {
    const bool series = pick(2) == 0;
    const std::string uid = (series ? "us" : "ue") + std::to_string(step_);
    trial::Resource& r = model_.add(uid, series ? Kind::series : Kind::event, "");
    r.start = next_start();
    std::vector<Written> writes;
    json event{{"start", iso_of(r.start)}, {"end", iso_of(trial::shifted(r.start, 3600))}};
    std::string said;
    for (const std::string& f : trial::fields_of(r.kind)) {
      const std::string v = f.rfind("occ", 0) == 0 ? "normal" : value('u', f);
      writes.push_back(model_.write(uid, f, v, Who::user, kGone, step_));
      if (f.rfind("occ", 0) != 0) {
        event[f] = v;
        said += " " + f + "=" + v;
      }
    }
    if (series) event["rrule"] = "FREQ=DAILY;COUNT=" + std::to_string(trial::kOccurrences);
    if (user_write(uid, "the user creates " + std::string(series ? "series " : "event ") + uid + said,
                   "create_calendar_event", {{"calendar_id", calendar_id_}, {"uid", uid}, {"event", event}}, "PUT",
                   cal_path_, writes))
      r.href = href_of(uid, cal_path_);
  }

  // Where the engine keeps the resource: its listing's href.
  std::string href_of(const std::string& uid, const std::string& collection) {
    std::vector<std::string> hrefs =
        collection == cal_path_ ? engine_.column("SELECT href FROM cal_events WHERE icsuid='" + uid + "'")
                                : engine_.column("SELECT href FROM contacts WHERE uid='" + uid + "'");
    return hrefs.empty() ? "" : hrefs[0];
  }

  void user_deletes_event() {
    std::map<std::string, Listed> listed = listed_events();
    std::vector<std::string> uids;
    for (const auto& [uid, l] : listed)
      if (model_.find(uid) && !l.id.empty()) uids.push_back(uid);
    if (uids.empty()) return;
    const std::string uid = pick_of(uids);
    std::vector<Written> writes;
    for (const std::string& f : trial::fields_of(model_.find(uid)->kind))
      writes.push_back(model_.write(uid, f, kGone, Who::user, seen_by_user(uid, f, listed[uid]), step_));
    user_write(uid, "the user deletes " + uid, "delete_calendar_event", {{"event_id", listed[uid].id}}, "DELETE",
               cal_path_, writes);
  }

  void user_edits_card() {
    std::map<std::string, Listed> listed = listed_cards();
    std::vector<std::string> uids;
    for (const auto& [uid, l] : listed)
      if (model_.find(uid)) uids.push_back(uid);
    if (uids.empty()) return;
    const std::string uid = pick_of(uids);
    std::vector<std::string> fields{"note", "org", "title"};
    std::shuffle(fields.begin(), fields.end(), random_);
    fields.resize(1 + pick(2));
    json contact = json::object();
    std::vector<Written> writes;
    std::string said;
    for (const std::string& f : fields) {
      const std::string v = value('u', f == "title" ? "jobtitle" : f);
      writes.push_back(model_.write(uid, f, v, Who::user, seen_by_user(uid, f, listed[uid]), step_));
      contact[f] = v;
      said += " " + f + "=" + v;
    }
    user_write(uid, "the user edits card " + uid + said, "update_contact",
               {{"contact_id", listed[uid].id}, {"contact", contact}}, "PUT", book_path_, writes);
  }

  void user_creates_card() {
    const std::string uid = "uc" + std::to_string(step_);
    trial::Resource& r = model_.add(uid, Kind::card, "");
    json contact{{"fn", uid}};
    std::vector<Written> writes;
    std::string said;
    for (const std::string& f : trial::fields_of(r.kind)) {
      const std::string v = value('u', f == "title" ? "jobtitle" : f);
      writes.push_back(model_.write(uid, f, v, Who::user, kGone, step_));
      contact[f] = v;
      said += " " + f + "=" + v;
    }
    if (user_write(uid, "the user creates card " + uid + said, "create_contact",
                   {{"book_id", book_id_}, {"uid", uid}, {"contact", contact}}, "PUT", book_path_, writes))
      r.href = href_of(uid, book_path_);
  }

  void user_deletes_card() {
    std::map<std::string, Listed> listed = listed_cards();
    std::vector<std::string> uids;
    for (const auto& [uid, l] : listed)
      if (model_.find(uid)) uids.push_back(uid);
    if (uids.empty()) return;
    const std::string uid = pick_of(uids);
    std::vector<Written> writes;
    for (const std::string& f : trial::fields_of(Kind::card))
      writes.push_back(model_.write(uid, f, kGone, Who::user, seen_by_user(uid, f, listed[uid]), step_));
    user_write(uid, "the user deletes card " + uid, "delete_contact", {{"contact_id", listed[uid].id}}, "DELETE",
               book_path_, writes);
  }

  // ---- the phone ----

  // What the server holds of a resource, as the phone reads it.
  struct ServerCopy {
    bool found = false;
    std::string text;
    std::string etag;
    std::string uid;
    std::map<std::string, std::string> fields;
    std::vector<std::string> faults;
  };

  ServerCopy server_copy(const std::string& href) {
    ServerCopy c;
    CurlReply r = testing::curl(peer_, "GET", href);
    if (r.status == 404) return c;
    if (r.status != 200) {
      violation("the phone cannot read " + href + ": " + std::to_string(r.status));
      return c;
    }
    c.found = true;
    c.text = r.body;
    c.etag = r.etag;
    if (href.compare(0, book_path_.size(), book_path_) == 0) {
      c.fields = trial::read_card(r.body, &c.uid);
    } else {
      trial::EventReading e = trial::read_event(r.body);
      c.uid = e.uid;
      c.fields = std::move(e.fields);
      c.faults = std::move(e.faults);
    }
    return c;
  }

  // The field as the server holds it, as the parent of a phone's write; a
  // value nobody wrote is a violation.
  std::string seen_by_phone(const std::string& uid, const std::string& field, const ServerCopy& c) {
    std::string text = !c.found ? kGone : c.fields.count(field) ? c.fields.at(field) : "";
    if (!model_.find(uid)->fields.at(field).knows(text))
      violation("the server holds " + uid + " " + field + " as \"" + text + "\", which nobody wrote");
    return text;
  }

  // The trial's resources the server lists in collection, by href.
  std::vector<std::string> server_members(const std::string& collection) {
    std::vector<std::string> out;
    for (const std::string& href : testing::member_hrefs(peer_, collection)) out.push_back(href);
    return out;
  }

  // The resource at href as the model knows it; nullptr (a violation) for
  // one nobody made.
  trial::Resource* known(const std::string& href, const ServerCopy& c) {
    trial::Resource* r = model_.find(c.uid);
    if (r == nullptr) {
      violation("the server holds " + href + " (UID " + c.uid + "), which nobody made");
      return nullptr;
    }
    if (r->href.empty()) r->href = href;
    r->seen = true;
    return r;
  }

  void phone_creates(const std::string& uid, Kind kind) {
    const std::string collection = kind == Kind::card ? book_path_ : cal_path_;
    trial::Resource& r = model_.add(uid, kind, collection + uid + (kind == Kind::card ? ".vcf" : ".ics"));
    std::map<std::string, std::string> fields;
    for (const std::string& f : trial::fields_of(kind)) {
      fields[f] = f.rfind("occ", 0) == 0 ? "normal" : value('p', f == "title" && kind == Kind::card ? "jobtitle" : f);
      model_.write(uid, f, fields[f], Who::phone, kGone, step_);
    }
    if (kind != Kind::card) r.start = next_start();
    const std::string text = kind == Kind::card ? trial::new_card_text(uid, fields)
                                                : trial::new_event_text(uid, r.start, kind == Kind::series, fields);
    CurlReply put = testing::curl(peer_, "PUT", r.href, text, {"If-None-Match: *"},
                                  kind == Kind::card ? "text/vcard; charset=utf-8" : "text/calendar; charset=utf-8");
    EXPECT_EQ(put.status / 100, 2) << r.href << " " << put.body;
    r.seen = true;
    note("the phone creates " + uid, uid);
  }

  void phone_edits() {
    const bool card = pick(5) < 2;
    std::vector<std::string> hrefs = server_members(card ? book_path_ : cal_path_);
    if (hrefs.empty()) return;
    const std::string href = pick_of(hrefs);
    // Its writes are made under If-Match: one another client's write
    // refused (412) is made again on the copy that write left.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ServerCopy c = server_copy(href);
      if (!c.found) return;
      trial::Resource* r = known(href, c);
      if (r == nullptr) return;
      std::vector<std::string> fields;
      if (r->kind == Kind::series && pick(5) < 2) {
        std::vector<std::string> shown;
        for (int k = 0; k < trial::kOccurrences; ++k)
          if (c.fields["occ" + std::to_string(k)] != "ex") shown.push_back("occ" + std::to_string(k));
        if (shown.empty()) return;
        fields.push_back(pick_of(shown));
      } else {
        fields = r->kind == Kind::card ? std::vector<std::string>{"note", "org", "title"}
                                       : std::vector<std::string>{"title", "location", "description"};
        std::shuffle(fields.begin(), fields.end(), random_);
        fields.resize(1 + pick(2));
      }
      std::string text = c.text;
      std::map<std::string, std::string> values;
      std::string said;
      for (const std::string& f : fields) {
        std::string v = value('p', f == "title" && r->kind == Kind::card ? "jobtitle" : f);
        if (f.rfind("occ", 0) == 0) v = pick(2) == 0 ? "ex" : "o:" + v;
        values[f] = v;
        text = r->kind == Kind::card ? trial::card_with(text, f, v) : trial::event_with(text, f, v);
        said += " " + f + "=" + v;
      }
      CurlReply put = testing::curl(peer_, "PUT", href, text, {"If-Match: " + c.etag},
                                    r->kind == Kind::card ? "text/vcard; charset=utf-8" : "text/calendar; charset=utf-8");
      if (put.status == 412) continue;
      if (put.status / 100 != 2) {
        violation("the phone's write of " + href + " was refused: " + std::to_string(put.status) + " " + put.body);
        return;
      }
      for (const auto& [f, v] : values) model_.write(r->uid, f, v, Who::phone, seen_by_phone(r->uid, f, c), step_);
      note("the phone edits " + r->uid + said, r->uid);
      return;
    }
  }

  void phone_deletes() {
    const bool card = pick(5) < 2;
    std::vector<std::string> hrefs = server_members(card ? book_path_ : cal_path_);
    if (hrefs.empty()) return;
    const std::string href = pick_of(hrefs);
    for (int attempt = 0; attempt < 5; ++attempt) {
      ServerCopy c = server_copy(href);
      if (!c.found) return;
      trial::Resource* r = known(href, c);
      if (r == nullptr) return;
      CurlReply del = testing::curl(peer_, "DELETE", href, "", {"If-Match: " + c.etag});
      if (del.status == 412) continue;
      if (del.status / 100 != 2) {
        violation("the phone's delete of " + href + " was refused: " + std::to_string(del.status));
        return;
      }
      for (const std::string& f : trial::fields_of(r->kind))
        model_.write(r->uid, f, kGone, Who::phone, seen_by_phone(r->uid, f, c), step_);
      note("the phone deletes " + r->uid, r->uid);
      return;
    }
  }

  // The phone makes a resource the server no longer holds again, the same
  // UID at the same name, with fields of its own.
  void phone_makes_again() {
    std::vector<std::string> candidates;
    std::set<std::string> present;
    for (const std::string& collection : {cal_path_, book_path_})
      for (const std::string& href : server_members(collection)) present.insert(href);
    for (auto& [uid, r] : model_.resources()) {
      r.seen |= present.count(r.href) > 0;
      if (r.seen && !r.href.empty() && !present.count(r.href)) candidates.push_back(uid);
    }
    if (candidates.empty()) return;
    trial::Resource& r = *model_.find(pick_of(candidates));
    std::map<std::string, std::string> fields;
    for (const std::string& f : trial::fields_of(r.kind))
      fields[f] = f.rfind("occ", 0) == 0 ? "normal" : value('p', f == "title" && r.kind == Kind::card ? "jobtitle" : f);
    const std::string text = r.kind == Kind::card ? trial::new_card_text(r.uid, fields)
                                                  : trial::new_event_text(r.uid, r.start, r.kind == Kind::series, fields);
    CurlReply put = testing::curl(peer_, "PUT", r.href, text, {"If-None-Match: *"},
                                  r.kind == Kind::card ? "text/vcard; charset=utf-8" : "text/calendar; charset=utf-8");
    if (put.status == 412) return;  // made meanwhile (a retry of the engine's)
    if (put.status / 100 != 2) {
      violation("the phone's new " + r.href + " was refused: " + std::to_string(put.status) + " " + put.body);
      return;
    }
    std::string said;
    for (const auto& [f, v] : fields) {
      model_.write(r.uid, f, v, Who::phone, kGone, step_);
      if (f.rfind("occ", 0) != 0) said += " " + f + "=" + v;
    }
    note("the phone makes " + r.uid + " again" + said, r.uid);
  }

  // ---- the queue ----

  json queue() {
    json q = client().result("queue_list", json::object())["queue"];
    for (const json& item : q) items_seen_.insert(item.value("id", ""));
    return q.is_array() ? q : json::array();
  }

  // The queue once no pass works on it: two listings 100 ms apart with no
  // item processing (at most 60 s). A retry or a drop acts on the item as
  // it stands when it arrives: a pass still at work could meanwhile make a
  // pending change a conflict, whose retry takes the user's version back.
  json queue_at_rest() {
    auto busy = [](const json& q) {
      return std::any_of(q.begin(), q.end(), [](const json& item) { return item.value("status", "") == "processing"; });
    };
    json listed = queue();
    for (int waited = 0; waited < 60000; waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      json again = queue();
      if (!busy(listed) && !busy(again)) return again;
      listed = std::move(again);
    }
    return listed;
  }

  // The resource a queue item changes.
  trial::Resource* resource_of(const json& item) {
    const json& p = item["payload"];
    trial::Resource* r = model_.find(p.value("icsuid", p.value("uid", "")));
    return r != nullptr ? r : model_.find_by_href(p.value("href", ""));
  }

  // The fields of a version a payload holds (its "user_" or "base_" text);
  // every field kGone for no text.
  std::map<std::string, std::string> payload_fields(const trial::Resource& r, const json& payload,
                                                    const std::string& name) {
    const std::string key = name + (r.kind == Kind::card ? "_vcard" : "_ics");
    const std::string text = payload.value(key, "");
    std::map<std::string, std::string> out;
    if (text.empty()) {
      for (const std::string& f : trial::fields_of(r.kind)) out[f] = kGone;
      return out;
    }
    if (r.kind == Kind::card) return trial::read_card(text);
    trial::EventReading e = trial::read_event(text);
    for (const std::string& f : e.faults) violation("the " + name + " version of " + r.uid + " kept with a change " + f);
    return e.fields;
  }

  static bool is_delete(const json& item) {
    const std::string kind = item.value("kind", "");
    return kind == "cal_delete" || kind == "card_delete";
  }

  // A change the server's copy won, taken back: it is made again on the
  // copy that won, each field the user's version changes taking the
  // user's value (or, written anew onto a deletion, the version's values
  // the user did not change, restored).
  // The user saw the engine's listing too: a value of the user's there,
  // written since, is taken back over as well.
  std::vector<Written> taken_back(const json& item, trial::Resource& r) {
    std::vector<Written> out;
    std::map<std::string, std::string> base = payload_fields(r, item["payload"], "base");
    std::map<std::string, std::string> mine = payload_fields(r, item["payload"], "user");
    std::map<std::string, Listed> listed = r.kind == Kind::card ? listed_cards() : listed_events();
    for (const std::string& f : trial::fields_of(r.kind)) {
      const std::string b = base.count(f) ? base[f] : "";
      const std::string t = is_delete(item) ? kGone : mine.count(f) ? mine[f] : "";
      if (t == b) continue;
      std::set<std::string> seen{b};
      const std::string shown = listed.count(r.uid) ? seen_by_user(r.uid, f, listed[r.uid]) : kGone;
      if (!r.fields.at(f).user_writes(shown).empty()) seen.insert(shown);
      if (t == kGone || !r.fields.at(f).user_writes(t).empty()) {
        out.push_back(model_.write(r.uid, f, t, Who::user, seen, step_));
      } else if (b == kGone) {
        out.push_back(model_.write(r.uid, f, t, Who::restored, b, step_));
      }
    }
    return out;
  }

  void user_retries() {
    std::vector<json> items;
    for (const json& q : queue_at_rest())
      if (q.value("status", "") != "processing" && resource_of(q) != nullptr) items.push_back(q);
    if (items.empty()) return;
    const json item = pick_of(items);
    const std::string id = item.value("id", "");
    trial::Resource& r = *resource_of(item);
    const std::string status = item.value("status", "");
    std::vector<Written> writes;
    if (status == "conflict") writes = taken_back(item, r);
    json reply = client().call("queue_retry", {{"queue_id", id}}, 120000);
    if (!reply.value("ok", false)) {
      forget(writes);
      note("the user retries " + id + " (" + status + " " + item.value("kind", "") + "): refused", r.uid);
      return;
    }
    std::string now = reply["result"].value("status", "");
    if (now == "processing") now = queue_item_once_idle(client(), id).value("status", "");
    remember(id, writes);
    note("the user retries " + id + " (" + status + " " + item.value("kind", "") + "): " + now, r.uid);
  }

  void user_drops() {
    std::vector<json> items;
    for (const json& q : queue_at_rest())
      if (q.value("status", "") != "processing" && resource_of(q) != nullptr) items.push_back(q);
    if (items.empty()) return;
    const json item = pick_of(items);
    const std::string id = item.value("id", "");
    trial::Resource& r = *resource_of(item);
    const std::string status = item.value("status", "");
    // What the item carries: the writes of the commands that made it, and
    // for a conflict each value of the user's version it keeps (the
    // changes that ended with it). The changes it took over that the drop
    // brings back (given up before the conflict, or ended by a delete) stay
    // counted.
    std::vector<Written> carried = item_writes_[id];
    if (status == "conflict") {
      std::map<std::string, std::string> base = payload_fields(r, item["payload"], "base");
      std::map<std::string, std::string> mine = payload_fields(r, item["payload"], "user");
      for (const std::string& f : trial::fields_of(r.kind)) {
        const std::string t = is_delete(item) ? kGone : mine[f];
        if (t == base[f]) continue;
        for (int node : r.fields.at(f).user_writes(t)) carried.push_back({r.uid, f, node});
      }
    }
    ServerCopy before = r.href.empty() ? ServerCopy{} : server_copy(r.href);
    json reply = client().call("queue_drop", {{"queue_id", id}}, 60000);
    if (!reply.value("ok", false)) {
      note("the user drops " + id + " (" + status + " " + item.value("kind", "") + "): refused", r.uid);
      return;
    }
    for (const json& with : reply["result"].value("dropped_with", json::array())) {
      const auto& more = item_writes_[with.get<std::string>()];
      carried.insert(carried.end(), more.begin(), more.end());
    }
    std::set<std::pair<std::string, int>> back;
    for (const json& b : reply["result"].value("brought_back", json::array()))
      for (const Written& w : item_writes_[b.get<std::string>()]) back.insert({w.field, w.node});
    std::erase_if(carried, [&](const Written& w) { return back.count({w.field, w.node}) > 0; });
    // A value the server took before the drop (its answer lost) may stay
    // there: the engine did not know it had.
    for (const Written& w : carried) {
      const std::string on_server = !before.found ? kGone : before.fields.count(w.field) ? before.fields[w.field] : "";
      model_.drop(w, model_.node(w).text == on_server);
    }
    note("the user drops " + id + " (" + status + " " + item.value("kind", "") + ")", r.uid);
  }

  // ---- syncs and restarts ----

  bool sync(const std::string& cmd) {
    json receipt = client().call(cmd, {{"account_id", account_}});
    if (!receipt.value("ok", false)) {
      note(cmd + ": refused " + receipt.dump(), "*");
      return false;
    }
    json done = wait_sync_finished(client(), receipt["result"].value("op_id", ""));
    const std::string result = done.value("result", "");
    note(cmd + ": " + result + (receipt["result"].value("merged", false) ? " (merged)" : ""), "*");
    return result == "succeeded";
  }

  // Thrown when the engine did not come back: the trial ends there.
  struct EngineGone {};

  void kill_and_restart(const std::string& when) {
    kills_ += 1;
    note("kill -9 " + when + ", and start again", "*");
    if (!engine_.restart()) throw EngineGone{};
  }

  // ---- quiescence ----

  // No faults; every change not kept as a conflict retried until it
  // settles; then each kind synced.
  void settle() {
    proxy_.clear();
    proxy_.release();
    note("quiescence: no faults from here on", "*");
    for (int round = 0; round < 8; ++round) {
      bool unsettled = false;
      for (const json& listed : queue_at_rest()) {
        if (listed.value("status", "") == "conflict") continue;
        unsettled = true;
        // The retry of an earlier item may have settled this one since.
        const std::string id = listed.value("id", "");
        const json rest = queue_at_rest();
        auto it = std::find_if(rest.begin(), rest.end(), [&](const json& q) { return q.value("id", "") == id; });
        if (it == rest.end() || it->value("status", "") == "conflict") continue;
        const json& q = *it;
        const std::string status = q.value("status", "");
        if (status != "processing") client().call("queue_retry", {{"queue_id", id}}, 120000);
        const json now = queue_item_once_idle(client(), id);
        note("settling: " + id + " (" + q.value("kind", "") + ", " + status + ") -> " + now.value("status", "") +
                 (now.value("last_error", "").empty() ? "" : " " + now.value("last_error", "")),
             resource_of(q) ? resource_of(q)->uid : "");
      }
      if (!unsettled) break;
    }
    for (const char* cmd : {"sync_calendars", "sync_contacts"}) {
      bool ok = false;
      for (int attempt = 0; attempt < 3 && !ok; ++attempt) ok = sync(cmd);
      if (!ok) violation(std::string(cmd) + " does not succeed at quiescence");
    }
    for (const json& q : queue()) {
      if (q.value("status", "") != "conflict")
        violation("the queue does not settle: " + q.value("id", "") + " " + q.value("kind", "") + " stays " +
                  q.value("status", "") + " (" + q.value("last_error", "") + ")");
    }
  }

  void check() {
    // The server, as the phone reads it.
    std::map<std::string, ServerCopy> server;
    for (const std::string& collection : {cal_path_, book_path_}) {
      for (const std::string& href : server_members(collection)) {
        ServerCopy c = server_copy(href);
        if (!c.found || known(href, c) == nullptr) continue;
        for (const std::string& f : c.faults) violation("the server's " + c.uid + " " + f);
        if (server.count(c.uid)) violation(c.uid + " is on the server twice: " + href + " and another");
        if (model_.find(c.uid)->href != href)
          violation(c.uid + " is on the server at " + href + ", not at " + model_.find(c.uid)->href);
        server[c.uid] = std::move(c);
      }
    }
    // The engine's listing equals it.
    std::map<std::string, Listed> listed = listed_events();
    for (auto& [uid, l] : listed_cards()) listed[uid] = std::move(l);
    for (const auto& [uid, l] : listed) {
      auto on_server = server.find(uid);
      if (on_server == server.end()) {
        violation("the engine lists " + uid + ", which the server does not hold");
        continue;
      }
      for (const auto& [f, v] : on_server->second.fields) {
        auto shown = l.fields.find(f);
        if (shown == l.fields.end() || shown->second != v)
          violation("the engine lists " + uid + " " + f + " as \"" +
                    (shown == l.fields.end() ? std::string("(nothing)") : shown->second) + "\", the server holds \"" +
                    v + "\"");
      }
    }
    for (const auto& [uid, c] : server)
      if (!listed.count(uid)) violation("the engine does not list " + uid + ", which the server holds");
    // What the conflicts keep.
    std::map<std::string, std::map<std::string, std::set<std::string>>> kept;
    for (const json& q : queue()) {
      trial::Resource* r = resource_of(q);
      if (q.value("status", "") != "conflict" || r == nullptr) continue;
      conflicts_kept_ += 1;
      std::map<std::string, std::string> mine = payload_fields(*r, q["payload"], "user");
      for (const std::string& f : trial::fields_of(r->kind))
        kept[r->uid][f].insert(is_delete(q) ? std::string(kGone) : mine[f]);
      note("kept at the end: " + q.value("id", "") + " (" + q.value("kind", "") + ")", r->uid);
    }
    // Every field against its history; a resource the server lacks
    // against every field's is told once.
    for (auto& [uid, r] : model_.resources()) {
      auto on_server = server.find(uid);
      std::vector<std::string> found;
      size_t fields_wrong = 0;
      for (const std::string& f : trial::fields_of(r.kind)) {
        const std::string s = on_server == server.end() ? kGone : on_server->second.fields[f];
        std::vector<std::string> wrong = r.fields.at(f).check(s, kept[uid][f]);
        fields_wrong += wrong.empty() ? 0 : 1;
        for (const std::string& v : wrong) found.push_back(uid + " " + f + ": " + v);
      }
      if (on_server == server.end() && fields_wrong == trial::fields_of(r.kind).size()) {
        violation(uid + " is gone from the server, every field of it: " + found.front());
      } else {
        for (const std::string& v : found) violation(v);
      }
    }
  }

  struct Trailed {
    int step;
    std::string uid;  // the resource it touched; "*" for all, "" for none
    std::string what;
    long long ms;  // since the trial began
  };

  static std::string line_of(const Trailed& t) {
    char at[32];
    std::snprintf(at, sizeof at, "%3d (%6.1f s): ", t.step, static_cast<double>(t.ms) / 1000);
    return at + t.what;
  }

  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  const std::string server_name_;
  const unsigned seed_;
  const int steps_;
  std::mt19937 random_;
  DavServer peer_;
  DavFaultProxy proxy_;
  AccountDaemon engine_;
  std::string cal_path_, book_path_, account_, calendar_id_, book_id_;
  int64_t first_day_ = 0;
  int starts_ = 0;
  int step_ = 0;
  trial::Model model_;
  std::map<std::string, std::vector<Written>> item_writes_;
  std::set<std::string> items_seen_;
  std::vector<Trailed> trail_;
  std::vector<std::string> violations_;
  int kills_ = 0, lost_ = 0, faults_ = 0, conflicts_kept_ = 0;
};

void PrintTo(const TrialCase& c, std::ostream* out) { *out << c.server << " seed " << c.seed; }

class DavTrial : public ::testing::TestWithParam<TrialCase> {};

TEST_P(DavTrial, EveryChangeLandsOrIsKept) { Trial(GetParam().server, GetParam().seed, kFixedSteps).run(); }

INSTANTIATE_TEST_SUITE_P(Seeds, DavTrial, ::testing::ValuesIn(fixed_cases()),
                         [](const ::testing::TestParamInfo<TrialCase>& info) {
                           return info.param.server + "_seed_" + std::to_string(info.param.seed);
                         });

// The seeds a longer run names (scripts/dav_trial.sh): ORVANE_DAV_TRIAL_SEEDS
// on the server ORVANE_DAV_TRIAL_SERVER, each of ORVANE_DAV_TRIAL_STEPS steps.
TEST(DavTrialNamed, Seeds) {
  const std::string seeds = env_text("ORVANE_DAV_TRIAL_SEEDS");
  if (seeds.empty()) GTEST_SKIP() << "no seeds named (scripts/dav_trial.sh names them)";
  const std::string server = env_text("ORVANE_DAV_TRIAL_SERVER");
  const int steps = std::atoi(env_text("ORVANE_DAV_TRIAL_STEPS").c_str());
  for (unsigned seed : seeds_named(seeds))
    Trial(server.empty() ? "Radicale" : server, seed, steps > 0 ? steps : kFixedSteps).run();
}

}  // namespace
}  // namespace orvane
