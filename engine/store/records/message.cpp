/*
 * Keeps the stored words of message origins in one table that is read in both directions, and
 * builds the client views so that the full one is the head view plus three keys. These functions
 * only read their arguments and reach no database.
 */
#include "store/records/message.h"

namespace orvane {

namespace {

// Each origin needs its row here: one without it would be written as "server" and read back as a
// server copy.
const struct {
  MessageOrigin origin;
  const char* name;
} kOriginNames[] = {
    {MessageOrigin::server, "server"},
    {MessageOrigin::import, "import"},
    {MessageOrigin::moved, "moved"},
    {MessageOrigin::sent, "sent"},
    {MessageOrigin::sent_by_provider, "sent_by_provider"},
    {MessageOrigin::undecided, "undecided"},
};

}  // namespace

const char* message_origin_name(MessageOrigin origin) {
  for (const auto& o : kOriginNames)
    if (o.origin == origin) return o.name;
  return "server";
}

MessageOrigin message_origin_from_name(const std::string& name) {
  for (const auto& o : kOriginNames)
    if (name == o.name) return o.origin;
  return MessageOrigin::server;
}

bool stands_for_server_copy(MessageOrigin origin) {
  // An undecided row stays out, since it may turn out to be an import, which no server copy may
  // replace.
  return origin == MessageOrigin::moved || origin == MessageOrigin::sent ||
         origin == MessageOrigin::sent_by_provider;
}

json message_head_json(const Message& m) {
  json flags{
      {"seen", m.seen},       {"flagged", m.flagged}, {"answered", m.answered},
      {"deleted", m.deleted}, {"draft", m.draft},
  };
  // The origin, landed_at and uidvalidity are not part of what clients see.
  json j{
      {"id", m.id},
      {"account_id", m.account_id},
      {"folder", m.folder_path},
      {"uid", m.uid},
      {"subject", m.subject},
      {"from", m.from},
      {"to", m.to},
      {"cc", m.cc},
      {"date", m.date_iso},
      {"date_epoch", m.date_epoch},
      {"snippet", m.snippet},
      {"message_id", m.message_id},
      {"references", m.references},
      {"in_reply_to", m.in_reply_to},
      {"reply_to", m.reply_to},
      {"authentication_results", m.auth_results},
      {"has_attachments", m.has_attachments},
      {"flags", std::move(flags)},
  };
  if (!m.origin_agent.empty()) j["origin_agent"] = m.origin_agent;
  return j;
}

json message_full_json(const Message& m, const json& attachments) {
  // has_attachments comes from the message and the list from the caller; the two are not compared
  // here.
  json j = message_head_json(m);
  j["body_text"] = m.body_text;
  j["body_html"] = m.body_html;
  j["attachments"] = attachments;
  return j;
}

}  // namespace orvane
