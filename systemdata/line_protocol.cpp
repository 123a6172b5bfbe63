#include "systemdata/line_protocol.h"

#include "systemdata/json_reading.h"
#include "systemdata/system_calendar.h"
#include "systemdata/system_contacts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::systemdata {

std::mutex writeLock;
std::atomic<int> outputSink{STDOUT_FILENO};
bool calendarPromptable = false;
bool contactsPromptable = false;
std::optional<std::string> socketArg;

// Writes bytes to the output; the caller holds writeLock.
static void writeToSink(std::string_view bytes) {
  // A client that has gone away loses the line; its close ends the process.
  int fd = outputSink.load();
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Writes one encoded line, its line feed included, in one piece.
static void emitEncodedLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(writeLock);
  writeToSink(line);
}

std::optional<std::string> encodeJson(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void emitLine(const Json& object) {
  std::optional<std::string> line = encodeJson(object);
  if (!line) return;
  *line += '\n';
  emitEncodedLine(*line);
}

void respondOk(const Json& id, Json result) {
  emitLine({{"id", id}, {"ok", true}, {"result", std::move(result)}});
}

void respondError(const Json& id, const std::string& text) {
  // An error text may quote bytes that are not UTF-8 (a path of the data
  // directory): they are replaced, so that the request still gets its reply.
  Json reply = {{"id", id}, {"ok", false}, {"error", text}};
  emitEncodedLine(reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

ListReply::ListReply(const Json& id, const char* key) {
  std::optional<std::string> encodedId = encodeJson(id);
  encodable_ = encodedId.has_value();
  pending_ = "{\"id\":" + encodedId.value_or("null") + ",\"ok\":true,\"result\":{" +
             Json(key).dump() + ":[";
}

void ListReply::add(const Json& item) {
  std::optional<std::string> encoded = encodeJson(item);
  if (encoded) addEncoded(*encoded);
  else if (!lock_.owns_lock()) encodable_ = false;
}

void ListReply::addEncoded(std::string_view item) {
  if (!encodable_) return;
  if (!empty_) pending_ += ',';
  pending_ += item;
  empty_ = false;
  if (pending_.size() >= kListReplyPiece) writePending();
}

void ListReply::writePending() {
  if (!lock_.owns_lock()) lock_ = std::unique_lock<std::mutex>(writeLock);
  writeToSink(pending_);
  pending_.clear();
}

void ListReply::send() {
  if (!encodable_) return;
  pending_ += "]}}\n";
  writePending();
  lock_ = {};
}

void handle(const Json& request) {
  Json id = request.contains("id") ? request["id"] : Json(nullptr);
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) {
    respondError(id, "missing op");
    return;
  }
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "ping") respondOk(id, {{"pong", true}, {"protocol", 1}});
  else if (name == "calendarStatus") respondOk(id, {{"status", reportedCalendarStatus()}});
  else if (name == "requestCalendarAccess") requestCalendarAccess(id);
  else if (name == "listCalendars") listCalendars(id);
  else if (name == "listEvents") listEvents(id, request);
  else if (name == "createEvent") createEvent(id, request);
  else if (name == "contactsStatus") respondOk(id, {{"status", reportedContactsStatus()}});
  else if (name == "requestContactsAccess") requestContactsAccess(id);
  else if (name == "listContacts") listContacts(id);
  else respondError(id, "unknown op: " + name);
}

// The line with every byte that is not UTF-8 written as U+FFFD, through
// the JSON library's own replacement: a string of the line, encoded with
// it and read back.
static std::string utf8Repaired(std::string_view line) {
  Json text = std::string(line);
  return Json::parse(text.dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

void handleLine(std::string_view line) {
  if (line.empty()) return;
  std::string ignored;
  if (std::optional<Json> request = jsonParseObject(line, ignored)) {
    handle(*request);
    return;
  }
  // A request holding bytes that are not UTF-8 is refused with its id, as
  // far as the id can be read, rather than left without a reply. A line of
  // ASCII alone is UTF-8 already, however long.
  const bool ascii =
      std::all_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x80; });
  const std::string repaired = ascii ? std::string() : utf8Repaired(line);
  if (!ascii && repaired != line) {
    if (std::optional<Json> request = jsonParseObject(repaired, ignored)) {
      Json id = request->contains("id") ? (*request)["id"] : Json(nullptr);
      respondError(id, "request is not UTF-8");
    }
    return;
  }
  // A number the parser cannot hold fails the whole line, but the request
  // is otherwise one: it is refused naming the member, with its id, rather
  // than left without a reply.
  std::optional<std::string> member = jsonMemberOutOfRange(line);
  if (!member) return;
  std::optional<Json> request = jsonParseObject(jsonOutOfRangeAsNull(line), ignored);
  if (!request) return;
  Json id = request->contains("id") ? (*request)["id"] : Json(nullptr);
  respondError(id, "number out of range: " + *member);
}

}  // namespace orvane::systemdata
