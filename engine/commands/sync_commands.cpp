// start_sync, stop_sync, sync_folder and rebuild_account: each hands a
// request to the account's mail slot and answers with the receipt at once;
// the operation reports its progress and end as events.

#include "commands/account_lookup.h"
#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/store_writes.h"

namespace orvane {

namespace {

constexpr int64_t kDefaultPollInterval = 60;
constexpr int64_t kDefaultFastPollInterval = 30;

json start_sync(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  ArgReader in(call.args);
  const std::string folder = in.optional_folder_path("folder");
  const int64_t interval = in.integer<int64_t>("poll_interval_sec", kDefaultPollInterval);
  const int64_t fast_interval =
      in.integer<int64_t>("fast_poll_interval_sec", kDefaultFastPollInterval);
  const bool background = in.flag("background", true);
  if (auto refused = in.refusal(call.id, account.id)) return *refused;
  Engine::AcceptResult accepted = engine.accept_mail_op(
      account, folder.empty() ? "sync" : "sync_folder", folder, "command", false);

  // An account the user must sign in to again is not polled; the
  // operation just accepted may have changed the status already. One the
  // client stopped is: this call is what starts it again, whether or not
  // its sync has begun and left "disabled" yet.
  bool polling = false;
  Account now;
  if (background && engine.store.get_account(account.id, now) && now.status != "needs_reauth") {
    engine.enable_background_poll(account.id, interval, fast_interval);
    polling = true;
  }
  json receipt = Engine::sync_accepted_receipt(accepted.op, accepted.merged);
  receipt["background_poll"] = polling ? "idle_fallback_poll" : "off";
  receipt["poll_interval_sec"] = polling ? engine.background_poll_interval(account.id) : 0;
  return Engine::ok(call.id, receipt);
}

json stop_sync(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  engine.cancel_sync_op(account.id, true, "stop_sync", "");
  engine.disable_background_poll(account.id);
  if (!engine.store.set_account_status(account.id, "disabled", "stopped by client", ""))
    return write_failed(call, "cannot store account status", account.id);
  emit_account_status(engine, account.id, "disabled", "stopped");
  return Engine::ok(call.id, json{{"account_id", account.id}, {"status", "disabled"}});
}

json sync_folder(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  ArgReader in(call.args);
  const std::string folder = in.folder_path("folder");
  if (auto refused = in.refusal(call.id, found.account.id)) return *refused;
  Engine::AcceptResult accepted =
      engine.accept_mail_op(found.account, "sync_folder", folder, "command", false);
  return Engine::ok(call.id, Engine::sync_accepted_receipt(accepted.op, accepted.merged));
}

json rebuild_account(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  Engine::AcceptResult accepted =
      engine.accept_mail_op(found.account, "rebuild", "", "command", false);
  return Engine::ok(call.id, Engine::sync_accepted_receipt(accepted.op, accepted.merged));
}

}  // namespace

std::span<const Command> sync_commands() {
  static const Command commands[] = {
      {"start_sync", start_sync},
      {"stop_sync", stop_sync},
      {"sync_folder", sync_folder},
      {"rebuild_account", rebuild_account},
  };
  return commands;
}

}  // namespace orvane
