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

// Compact JSON; none for a value that cannot be encoded (invalid UTF-8).
std::optional<std::string> encodeJson(const Json& value);

// Writes the object as one compact line; an object that cannot be encoded
// (invalid UTF-8) writes nothing.
void emitLine(const Json& object);

void respondOk(const Json& id, Json result);
// Bytes of `text` that are not UTF-8 are written as U+FFFD.
void respondError(const Json& id, const std::string& text);

// The success reply {"id", "ok": true, "result": {key: [items]}} of a
// listing, encoded item by item. A reply shorter than kListReplyPiece is
// written in one write like any line. A longer one is written in pieces as it
// grows, with writeLock held from the first piece to the line feed, so that
// no other line comes between them and a long listing is never held whole in
// memory. Like emitLine, it writes nothing when the id or an item cannot be
// encoded before its first piece is written; after that, such an item is
// left out.
inline constexpr size_t kListReplyPiece = 256 * 1024;

class ListReply {
 public:
  ListReply(const Json& id, const char* key);
  void add(const Json& item);
  void addEncoded(std::string_view item);  // `item` is compact JSON
  void send();

 private:
  void writePending();  // takes writeLock first

  std::unique_lock<std::mutex> lock_;  // held from the first piece written on
  std::string pending_;
  bool empty_ = true;
  bool encodable_ = true;
};

// Dispatches one request, whose replies carry id; every operation writes
// its own reply.
void handle(const Json& request, const Json& id);

// An id that replies write as `text`, the number as a request wrote it
// (held as JSON's binary kind, which no JSON text can give).
Json numberIdAsWritten(std::string_view text);

// One input line: skipped when it holds nothing but spaces, tabs or a
// carriage return, else answered, its id echoed as the line wrote it when
// it is a number (12345678901234567890123 stays so). An object nested no
// deeper than kMaxJsonDepth is handled; any other line is refused with its id as far as it can be read,
// else null: "request is not UTF-8" (bytes that are not UTF-8 in the id
// read as U+FFFD), "number out of range: " or "lone surrogate: " and the
// member's path, "request is not JSON", "request is not a JSON object",
// "request is nested deeper than 64 levels".
void handleLine(std::string_view line);

// Writes the change event `event` ("calendarChanged", "contactsChanged"), or,
// while a request is handled, after its reply, once however often it came.
void announceChange(const std::string& event);

}  // namespace orvane::systemdata
