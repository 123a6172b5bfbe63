#include "systemdata/line_protocol.h"

#include "systemdata/system_calendar.h"
#include "systemdata/system_contacts.h"

#include <unistd.h>

#include <cerrno>

namespace orvane::systemdata {

std::mutex writeLock;
std::atomic<int> outputSink{STDOUT_FILENO};
bool calendarPromptable = false;
bool contactsPromptable = false;
std::optional<std::string> socketArg;

void emitLine(const Json& object) {
  std::string line;
  try {
    line = object.dump();  // strict: invalid UTF-8 throws
  } catch (const Json::exception&) {
    return;
  }
  line += '\n';
  std::lock_guard<std::mutex> guard(writeLock);
  // A client that has gone away loses the line; its close ends the process.
  int fd = outputSink.load();
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void respondOk(const Json& id, Json result) {
  emitLine({{"id", id}, {"ok", true}, {"result", std::move(result)}});
}

void respondError(const Json& id, const std::string& text) {
  emitLine({{"id", id}, {"ok", false}, {"error", text}});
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

void handleLine(std::string_view line) {
  if (line.empty()) return;
  Json request = Json::parse(line, nullptr, false);
  if (!request.is_object()) return;
  handle(request);
}

}  // namespace orvane::systemdata
