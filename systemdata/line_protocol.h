#pragma once
// The helper's line protocol: one JSON object per line, requests naming an
// "op", replies {"id", "ok", "result" | "error"}, unasked change events.

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::systemdata {

using Json = nlohmann::json;

// Process-wide state, set up by main.
extern std::mutex writeLock;           // held around the write of each output line
extern std::atomic<int> outputSink;    // standard output, then the socket client
extern bool calendarPromptable;        // our signature lets the calendar prompt appear
extern bool contactsPromptable;        // the same for contacts
extern std::optional<std::string> socketArg;

// Writes the object as one compact line; an object that cannot be encoded
// (invalid UTF-8) writes nothing.
void emitLine(const Json& object);

void respondOk(const Json& id, Json result);
void respondError(const Json& id, const std::string& text);

// The success reply {"id", "ok": true, "result": {key: [items]}} of a
// listing, encoded item by item, so that a long listing is never held whole
// as JSON values. Like emitLine, it writes nothing when an item cannot be
// encoded.
class ListReply {
 public:
  ListReply(const Json& id, const char* key);
  void add(const Json& item);
  void send();

 private:
  std::string line_;
  bool empty_ = true;
  bool encodable_ = true;
};

// Dispatches one request; every operation writes its own reply.
void handle(const Json& request);

// One input line: skipped when empty, dropped without a reply unless it is a
// JSON object nested no deeper than kMaxJsonDepth, else handled.
void handleLine(std::string_view line);

}  // namespace orvane::systemdata
