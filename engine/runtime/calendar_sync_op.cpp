// A calendar sync as an operation of the account's DAV slot: the CalDAV
// synchronisation over a time window, told to clients as progress and
// calendar_changed events and closed with a last-sync record.

#include "dav/caldav_sync.h"
#include "dav/calendar_json.h"
#include "runtime/engine.h"
#include "store/base/clock.h"

namespace orvane {

namespace {

// Both spans are in seconds and are applied around the current time when the options name no
// bound: 183 * 86400 = 15811200 back and 366 * 86400 = 31622400 ahead.
constexpr int64_t kWindowBefore = 15811200;  // 183 days
constexpr int64_t kWindowAfter = 31622400;   // 366 days

const DavSyncKind kCalendarSync{"calendar_sync_progress", "calendar_changed", "calendar_id", "calendars"};

// The keys read here are those of the first count object do_calendar_sync builds. A key that is
// absent counts as 0, so the empty object returned when no secret could be had gives three zeros.
json calendar_counts(const json& result) {
  return json{{"calendars", js_value<long long>(result, "calendar_count", 0)},
              {"events_fetched", js_value<long long>(result, "fetched", 0)},
              {"events_deleted", js_value<long long>(result, "deleted", 0)}};
}

}  // namespace

Engine::AcceptResult Engine::accept_calendar_op(const Account& account, const json& options,
                                                const std::string& trigger) {
  return accept_dav_op(account, "calendar_sync", options, trigger,
                       [this](std::shared_ptr<SyncOp> op) { run_calendar_op(std::move(op)); });
}

void Engine::run_calendar_op(std::shared_ptr<SyncOp> op) {
  // The callback holds op by reference, so it is good only while this call is running. op is
  // passed on as a copy because its account_id, options and trigger are still needed below.
  const bool superseded = run_dav_op(
      op, "calendar sync cancelled",
      [this, &op](const Account& account, ErrorInfo& error, const std::function<bool()>& cancel) {
        return do_calendar_sync(account, op->options, error, cancel);
      },
      calendar_counts);
  // A superseded run is queued again with the same options and trigger, on the account as the
  // store holds it now. An account no longer found there gets no new run.
  Account account;
  if (superseded && store.get_account(op->account_id, account))
    accept_calendar_op(account, op->options, op->trigger);
}

json Engine::do_calendar_sync(const Account& given, const json& options, ErrorInfo& error,
                              const std::function<bool()>& cancel) {
  Account account = given;
  std::string secret;
  if (!dav_sync_secret(account, secret, error)) return json::object();
  int64_t now = now_epoch();
  // Each bound falls back on its own, so options with only from_epoch still end 366 days from now.
  // With now at 1700000000 and no options, the window is 1684188800 to 1731622400.
  int64_t from = js_value<long long>(options, "from_epoch", now - kWindowBefore);
  int64_t to = js_value<long long>(options, "to_epoch", now + kWindowAfter);
  emit("calendar_sync_progress", json{{"account_id", account.id},
                                      {"phase", "started"},
                                      {"from_epoch", from},
                                      {"to_epoch", to}});

  CalSyncOutcome out = caldav_sync_account(store, account, secret, from, to, cancel);
  std::string next;
  // Only a refused login gets a second attempt, and only one: the outcome of the retry replaces
  // the first and is not tested again. When the refusal stands, the first outcome goes on to the
  // closing report.
  if (!out.ok && !out.cancelled && out.category == "auth") {
    switch (retry_after_refusal(account, secret, next, out.error, out.category)) {
      case Retry::again:
        out = caldav_sync_account(store, account, next, from, to, cancel);
        break;
      case Retry::superseded:
        return end_superseded_dav_sync(account, kCalendarSync, error);
      case Retry::stands:
        break;
    }
  }
  // Reached after a failed or cancelled synchronisation too, but not after a superseded one, which
  // has already returned. Conflicts settled here tell clients themselves, ahead of the closing
  // report.
  settle_given_up_cal_changes(account);
  // The two count objects differ in one key: 3 calendars are "calendar_count": 3 in the first, the
  // name calendar_counts reads, and "calendars": 3 in the second.
  DavSyncEnd end{out.ok,
                 out.cancelled,
                 out.error,
                 out.category,
                 out.changed_calendars,
                 json{{"calendar_count", out.calendar_count}, {"fetched", out.fetched}, {"deleted", out.deleted}},
                 json{{"calendars", out.calendar_count}, {"fetched", out.fetched}, {"deleted", out.deleted}},
                 json{{"no_caldav", out.no_caldav}, {"used_token_fallback", out.used_token_fallback}}};
  return end_dav_sync(account, kCalendarSync, end, [&] {
    json calendars = json::array();
    for (const CalendarInfo& c : store.list_calendars(account.id)) calendars.push_back(calendar_json(c));
    return calendars;
  }, error);
}

}  // namespace orvane
