// The client's hold on the outgoing queue: send (a draft queued and tried
// at once, never queued twice under one Message-ID), queue_list,
// queue_retry, queue_drop and enqueue_migrated_ops (flag changes a
// migration hands over, held until the account's next successful sync).

#include <shared_mutex>

#include "commands/account_lookup.h"
#include "commands/arg_reader.h"
#include "commands/calendar_kept_changes.h"
#include "commands/command.h"
#include "commands/contact_kept_changes.h"
#include "commands/queued_op.h"
#include "commands/store_writes.h"
#include "message/compose.h"
#include "runtime/queue_work.h"
#include "store/base/clock.h"
#include "transport/smtp_send.h"

namespace orvane {

namespace {

constexpr size_t kMaxMigratedOps = 1000;

constexpr char kSentCopyMayBeFiled[] =
    "the Sent copy may have been filed already, the answer to its APPEND lost: queue_retry "
    "looks for it there and files it only where it is missing";
constexpr char kHalfMadeMove[] =
    "the move has copied the message to its destination, or may have, while its folder still "
    "holds it: queue_retry finishes the move";

json being_processed(const CommandCall& call) {
  return Engine::fail(call.id, "local", "queue item is being processed", true, "");
}

// The answer to a send of message_id when the account has it already: a
// queued send of it other than except_id (pending, processing, or failed
// with its delivery status unknown), or "done" when the message is in the
// account's mail. None when it has neither.
std::optional<json> sent_or_queued(Engine& engine, const std::string& account_id,
                                   const std::string& message_id, const std::string& except_id = "") {
  QueueItem queued;
  if (engine.store.queue_find_send_by_message_id(account_id, message_id, queued, except_id)) {
    json reply{{"deduped", true}, {"queue_id", queued.id}, {"status", queued.status}};
    // A message that may have gone out: the client decides on a retry.
    if (queued.status == "failed") reply["last_error"] = queued.last_error;
    return reply;
  }
  if (engine.store.find_message_by_message_id(account_id, "<" + message_id + ">"))
    return json{{"deduped", true}, {"queue_id", ""}, {"status", "done"}};
  return std::nullopt;
}

// The fields of the mail a send builds: recipients as one text or a list
// of texts, attachments as objects of texts.
void check_send_fields(ArgReader& in) {
  for (const char* key : {"to", "cc", "bcc"}) in.text_or_texts(key);
  for (const char* key : {"message_id", "subject", "body_text", "body_html"}) in.text(key);
  in.objects("attachments", {"mime_type", "filename", "content_base64"});
}

json send(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  const std::string& owner = account.id;
  ArgReader in(call.args);
  check_send_fields(in);
  if (auto refused = in.refusal(call.id, owner)) return *refused;
  json draft = call.args;
  // What no attempt could send is refused before anything is queued.
  for (const std::string& problem : {recipient_problem(draft), attachment_problem(draft)})
    if (!problem.empty()) return Engine::fail(call.id, "protocol", problem, false, owner);
  if (collect_recipients(draft).empty())
    return Engine::fail(call.id, "local", "send has no recipients: to/cc/bcc are all empty", false,
                        owner);
  if (std::string problem = smtp_host_problem(account); !problem.empty())
    return Engine::fail(call.id, "local", problem, false, owner);

  // The Message-ID is the key of both duplicate checks: a client that sends
  // the same draft again, say after losing the reply, gets the first item.
  // So a given id is used as given or refused, never replaced.
  std::string message_id = bare_message_id(js_value(draft, "message_id", ""));
  if (message_id.empty()) {
    message_id = new_message_id(account.email);
  } else if (std::string problem = message_id_problem(message_id); !problem.empty()) {
    return Engine::fail(call.id, "protocol", problem, false, owner);
  }
  draft["message_id"] = message_id;
  // The look for the message and the queueing are one transaction: two
  // sends of one Message-ID at once never both find nothing and both go.
  QueueItem item = new_queue_item(account.id, "send");
  item.payload_json = json_dump_safe(draft);
  std::optional<json> deduped;
  bool gone = false;
  bool queued = false;
  {
    // A removal of the account notes its sends not sent before it takes
    // them away: none is queued in between, nor for an account gone.
    std::shared_lock fence(engine.account_work_fence(account.id));
    queued = write_together(engine.store, [&] {
      Account still;
      gone = !engine.store.get_account(account.id, still);
      if (gone) return false;
      deduped = sent_or_queued(engine, account.id, message_id);
      return !deduped && engine.store.enqueue(item);
    });
  }
  if (gone) return Engine::fail(call.id, "local", "account not found", false, owner);
  if (deduped) return Engine::ok(call.id, *deduped);
  if (!queued) return Engine::fail(call.id, "local", "cannot queue send", true, owner);
  engine.emit("queue_changed", json{{"queue_id", item.id}, {"status", "pending"}});

  QueueItem after = pass_and_status(engine, item.id);
  if (after.status == "done") return Engine::ok(call.id, json{{"queue_id", after.id}, {"status", "done"}});
  return Engine::ok(call.id, json{{"queue_id", after.id},
                                  {"status", after.status},
                                  {"attempts", after.attempts},
                                  {"last_error", after.last_error}});
}

json queue_list(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string status = in.text("status");
  if (auto refused = in.refusal(call.id)) return *refused;
  json items = json::array();
  for (const QueueItem& q : engine.store.queue_list(status))
    items.push_back(queue_json(q));
  return Engine::ok(call.id, json{{"queue", items}});
}

json queue_retry(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("queue_id");
  const bool resend = in.flag("resend", false);
  if (auto refused = in.refusal(call.id)) return *refused;
  QueueItem q;
  if (!engine.store.queue_get(id, q)) return Engine::fail(call.id, "local", "queue item not found", false, "");
  // An item a pass is working on stays with that pass: made pending now, a
  // second pass could send it again.
  if (q.status == "processing") return being_processed(call);
  // The message may have gone out under another item since this one
  // failed (the user sent it again): it is answered as a send of it is.
  // The look and the reset are one transaction, as a send's look and its
  // queueing are.
  std::string message_id;
  if (q.kind == "send" && q.submission != "accepted")
    message_id = js_value(json::parse(q.payload_json, nullptr, false), "message_id", "");
  // A calendar or contact change the server's copy won is the user's to
  // take back: the retry writes the user's version, never the copy that
  // won.
  const bool take_back = q.status == "conflict" && (q.kind.starts_with("cal_") || q.kind.starts_with("card_"));
  std::optional<json> deduped;
  auto taken_back = [&] {
    return q.kind.starts_with("cal_") ? cal_take_back_change(engine, q) : card_take_back_change(engine, q);
  };
  const bool reset = take_back ? taken_back() : write_together(engine.store, [&] {
    if (!message_id.empty()) deduped = sent_or_queued(engine, q.account_id, message_id, q.id);
    return !deduped && engine.store.queue_reset_idle(id, resend);
  });
  if (deduped) return Engine::ok(call.id, *deduped);
  const bool unknown = q.kind == "send" && q.submission == "sending";
  if (!reset) {
    if (!engine.store.queue_get(id, q)) return Engine::fail(call.id, "local", "queue item not found", false, "");
    if (q.status == "processing") return being_processed(call);
    // Still there and not being worked on: the store could not reset it.
    return write_failed(call, "cannot retry queue item");
  }
  q = pass_and_status(engine, id);
  // Not found in Sent, and the client did not let it go again: the pass
  // left it as it was, and the retry is refused with why.
  if (unknown && !resend && q.status == "failed" && q.submission == "sending")
    return Engine::fail(call.id, "local", q.last_error, false, "");
  json reply = q.status == "done" ? json{{"queue_id", id}, {"status", "done"}} : queue_json(q);
  if (unknown && resend) reply["may_arrive_twice"] = true;
  return Engine::ok(call.id, reply);
}

// What dropping a mail item leaves for the next sync to settle, written
// with the item's removal: a message change leaves its message as the
// change made it here only until then, the folders it concerns being
// compared in full, so that the message shows as the server holds it (a
// moved row goes where the server has the message, or goes when the
// server has it nowhere); a sent copy whose Sent copy was to be filed is
// then the message's only copy, kept as mail of this store alone.
bool settle_dropped_mail_item(Engine& engine, const QueueItem& item) {
  const json payload = json::parse(item.payload_json, nullptr, false);
  if (!payload.is_object()) return true;
  if (item.kind == "file_sent_copy")
    return engine.store.keep_sent_copy_local(item.account_id, js_value(payload, "message_id", ""));
  if (item.kind != "set_flags" && item.kind != "move" && item.kind != "delete") return true;
  for (const char* key : {"folder", "src_folder", "dest_folder"}) {
    const std::string folder = js_value(payload, key, "");
    if (!folder.empty() && !engine.store.drop_folder_watermark(item.account_id, folder)) return false;
  }
  return true;
}

json queue_drop(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("queue_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  // A calendar or contact change the server does not have yet (waiting
  // for its retry, or given up) leaves the local copy, which held it, to
  // the server's copy; one kept as a conflict brings back the changes it
  // took over.
  QueueItem kept;
  const bool unwritten = engine.store.queue_get(id, kept) &&
                         (kept.status == "pending" || kept.status == "failed" || kept.status == "conflict");
  bool dropped = false;
  bool half_made = false;
  bool filing_unsure = false;
  DroppedAlong along;
  if (unwritten && kept.kind.starts_with("cal_")) {
    dropped = cal_give_up_change(engine, kept, along);
  } else if (unwritten && kept.kind.starts_with("card_")) {
    dropped = card_give_up_change(engine, kept, along);
  } else {
    // Read in the step that removes it: a try may have recorded a copy
    // since.
    dropped = write_together(engine.store, [&] {
      QueueItem item;
      if (!engine.store.queue_get(id, item)) return false;
      half_made = move_copy_unsettled(item);
      filing_unsure = sent_copy_unsettled(item);
      return !half_made && !filing_unsure && engine.store.queue_remove_idle(id) &&
             settle_dropped_mail_item(engine, item);
    });
  }
  // Dropped, it would leave the message in both folders, the later moves
  // of it taking the copy on; or a sent message both as the server's Sent
  // copy and, beside it, as mail of this store alone.
  if (half_made) return Engine::fail(call.id, "local", kHalfMadeMove, false, "");
  if (filing_unsure) return Engine::fail(call.id, "local", kSentCopyMayBeFiled, false, "");
  if (!dropped) {
    QueueItem q;
    if (!engine.store.queue_get(id, q)) return Engine::fail(call.id, "local", "queue item not found", false, "");
    // A change of the new resource queued after its create is worked on:
    // dropped alone, the create would leave that change to create it.
    if (q.status == "processing" || along.busy) return being_processed(call);
    // Still there and not being worked on: the store could not remove it.
    return write_failed(call, "queue remove failed");
  }
  engine.emit("queue_changed", {{"queue_id", id}, {"status", "dropped"}});
  json reply{{"dropped", id}};
  for (const std::string& with : along.ids) {
    engine.emit("queue_changed", {{"queue_id", with}, {"status", "dropped"}});
    reply["dropped_with"].push_back(with);
  }
  for (const QueueItem& back : along.back) {
    engine.emit("queue_changed", {{"queue_id", back.id}, {"status", back.status}});
    reply["brought_back"].push_back(back.id);
  }
  return Engine::ok(call.id, reply);
}

json enqueue_migrated_ops(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  const std::string& account_id = found.account.id;
  // A refusal for what an entry holds is not worth another try; one of
  // the store is.
  auto refuse = [&](const char* category, const std::string& message) {
    return Engine::fail(call.id, category, message, std::string(category) == "local", account_id);
  };
  ArgReader in(call.args);
  const json& ops = in.array("ops");
  if (auto refused = in.refusal(call.id, account_id)) return *refused;
  if (ops.size() > kMaxMigratedOps) return refuse("protocol", "too many ops in one call");

  // A refused entry ends the command, and what earlier entries stored stays:
  // the same list sent again skips them by their op_id. The entries still go
  // in under one transaction, committed whichever way the loop ends, so a
  // thousand items cost one commit rather than a thousand.
  int enqueued = 0, skipped = 0;
  // The refusal of one entry; none when it is queued or was there already.
  auto take = [&](const json& op) -> std::optional<json> {
    if (!op.is_object()) return refuse("protocol", "op entry must be an object");
    ArgReader entry(op, "op entry");
    const std::string op_id = entry.text("op_id");
    const std::string kind = entry.text("kind");
    const json& payload = entry.object("payload");
    if (!entry.ok() || op_id.empty() || kind.empty())
      return refuse("protocol", "op entry needs op_id, kind and an object payload");
    if (kind != "set_flags") return refuse("protocol", "unsupported migrated op kind: " + kind);
    QueueItem existing;
    if (engine.store.queue_get(op_id, existing)) {
      ++skipped;
      return std::nullopt;
    }
    QueueItem q;
    q.id = op_id;
    q.account_id = account_id;
    q.kind = kind;
    q.payload_json = json_dump_safe(payload);
    q.status = "held";
    q.created_at = now_epoch();
    if (!engine.store.enqueue(q)) return refuse("local", "cannot enqueue migrated op");
    ++enqueued;
    return std::nullopt;
  };
  std::optional<json> refused;
  const bool stored = write_together(engine.store, [&] {
    for (const json& op : ops)
      if ((refused = take(op))) break;
    return true;
  });
  if (refused) return *refused;
  if (!stored) return refuse("local", "cannot enqueue migrated op");
  return Engine::ok(call.id, json{{"account_id", account_id},
                                  {"enqueued", enqueued},
                                  {"skipped_existing", skipped}});
}

}  // namespace

std::span<const Command> queue_commands() {
  static const Command commands[] = {
      {"send", send},
      {"queue_list", queue_list},
      {"queue_retry", queue_retry},
      {"queue_drop", queue_drop},
      {"enqueue_migrated_ops", enqueue_migrated_ops},
  };
  return commands;
}

}  // namespace orvane
