#include "systemdata/line_protocol.h"

#include "systemdata/json_reading.h"
#include "systemdata/system_calendar.h"
#include "systemdata/system_contacts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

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

Json numberIdAsWritten(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The id as the reply writes it: a number id as its request wrote it.
static std::string encodeId(const Json& id) {
  if (id.is_binary()) return std::string(id.get_binary().begin(), id.get_binary().end());
  return encodeJson(id).value_or("null");
}

void respondOk(const Json& id, Json result) {
  std::optional<std::string> encoded = encodeJson(result);
  if (!encoded) return;
  emitEncodedLine("{\"id\":" + encodeId(id) + ",\"ok\":true,\"result\":" + *encoded + "}\n");
}

void respondError(const Json& id, const std::string& text) {
  // An error text may quote bytes that are not UTF-8 (a path of the data
  // directory): they are replaced, so that the request still gets its reply.
  const std::string error = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  emitEncodedLine("{\"error\":" + error + ",\"id\":" + encodeId(id) + ",\"ok\":false}\n");
}

ListReply::ListReply(const Json& id, const char* key) {
  encodable_ = id.is_binary() || encodeJson(id).has_value();
  pending_ = "{\"id\":" + encodeId(id) + ",\"ok\":true,\"result\":{" +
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

void handle(const Json& request, const Json& id) {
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

// The text with every byte that is not UTF-8 written as U+FFFD, through
// the JSON library's own replacement: a string of the text, encoded with
// it and read back.
static std::string utf8Repaired(std::string_view text) {
  Json string = std::string(text);
  return Json::parse(string.dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

// The id of a line that is no request the program can read, as far as it
// can be read (bytes that are not UTF-8 read as U+FFFD), else null. Only
// the id's own text is parsed, so that a long line costs no more than
// itself.
static Json readableId(std::string_view line) {
  std::optional<std::string_view> text = jsonMemberText(line, "id");
  if (!text) return nullptr;
  std::string ignored;
  std::optional<Json> id = jsonParseValue(utf8Valid(*text) ? std::string(*text) : utf8Repaired(*text), ignored);
  if (!id) return nullptr;
  return id->is_number() ? numberIdAsWritten(*text) : *id;
}

// The id of a request the parser read from line: a number as the line
// wrote it, since the parser holds an integer beyond 64 bits, or a
// fraction, only as near as a double comes; any other id as parsed.
static Json requestId(const Json& request, std::string_view line) {
  auto id = request.find("id");
  if (id == request.end()) return nullptr;
  if (!id->is_number()) return *id;
  std::optional<std::string_view> text = jsonMemberText(line, "id");
  return text ? numberIdAsWritten(*text) : *id;
}

// Change events that come while a request is handled wait for its reply,
// and each kind is written once however often its store changed meanwhile:
// a client that writes a store hears of it after the answer, once.
static std::mutex heldEventsLock;
static bool handling = false;               // guarded by heldEventsLock
static std::vector<std::string> heldEvents;  // guarded by heldEventsLock

void announceChange(const std::string& event) {
  {
    std::lock_guard<std::mutex> guard(heldEventsLock);
    if (handling) {
      if (std::find(heldEvents.begin(), heldEvents.end(), event) == heldEvents.end())
        heldEvents.push_back(event);
      return;
    }
  }
  emitLine({{"event", event}});
}

// Handles the request, then writes the change events held meanwhile.
static void handleThenAnnounce(const Json& request, const Json& id) {
  struct Holding {
    Holding() {
      std::lock_guard<std::mutex> guard(heldEventsLock);
      handling = true;
    }
    ~Holding() {
      std::vector<std::string> due;
      {
        std::lock_guard<std::mutex> guard(heldEventsLock);
        handling = false;
        due.swap(heldEvents);
      }
      for (const std::string& event : due) emitLine({{"event", event}});
    }
  } holding;
  handle(request, id);
}

void handleLine(std::string_view line) {
  // A line of nothing but spaces, tabs or a carriage return is no request.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // Every other line is answered, so that no client waits for a reply that
  // never comes: a line that is no request the program can read is
  // refused, with its id as far as it can be read.
  if (!utf8Valid(line)) {
    respondError(readableId(line), "request is not UTF-8");
    return;
  }
  std::string why;
  if (std::optional<Json> request = jsonParseObject(line, why)) {
    // A member named twice is read here as its last value, and as its
    // first, or not at all, by other readers: whoever wrote or checked the
    // request may have meant the other.
    const Json id = requestId(*request, line);
    if (std::optional<std::string> twice = jsonDuplicateMember(line)) {
      respondError(id, "duplicate key: " + *twice);
      return;
    }
    handleThenAnnounce(*request, id);
    return;
  }
  // A value the parser cannot hold fails the whole line, though the request
  // is otherwise one: the refusal names the member.
  if (std::optional<JsonRefusal> refused = jsonRefusedValue(line)) {
    const char* what = refused->value == JsonRefusedValue::numberOutOfRange
                           ? "number out of range: "
                           : "lone surrogate: ";
    respondError(readableId(line), what + refused->member);
    return;
  }
  respondError(readableId(line), "request is " + why);
}

}  // namespace orvane::systemdata
