#pragma once
// Typed reads of a command's arguments. A key that is absent or null takes
// the command's default; a value of another JSON type is the client's
// mistake and is refused ("protocol", naming the key), never read as a
// default the client did not ask for. The reader keeps the first mistake it
// meets, so a command reads what it needs, asks for the refusal, and only
// then changes anything.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "store/base/json_util.h"

namespace orvane {

class ArgReader {
 public:
  // args: a command's "args", or an object nested in them (named name in
  // the refusal when it is no object).
  explicit ArgReader(const json& args, const char* name = "args");
  // The reader keeps a reference to the arguments.
  explicit ArgReader(json&&, const char* = "args") = delete;

  // True when key holds a value other than null.
  bool has(const char* key) const;
  // True when key is there at all, null included: some arguments count by
  // being sent.
  bool present(const char* key) const;
  // True when key holds a JSON number.
  bool has_number(const char* key) const;

  std::string text(const char* key, const std::string& def = "");
  // A text that must be given and not be empty: "<key> required".
  std::string required_text(const char* key);
  // The same, refused with missing, the command's own text for it, when
  // absent or empty; a value of another type still reads "<key> must be a
  // string".
  std::string required_text(const char* key, const std::string& missing);
  // A text that holds no control byte (below 0x20, or 0x7F), which could
  // end the protocol line or header it is written into early; def, taken
  // when the key is absent, is not tested.
  std::string line_text(const char* key, const std::string& def = "");
  // A text shown as one line: no control character, C1 included, and no
  // Unicode line or paragraph separator (breaks_a_line).
  std::string one_line_text(const char* key);
  // A one_line_text that shows as written: no mark that reorders the text
  // around it and no zero-width character either (has_hidden_mark).
  std::string shown_text(const char* key);
  // A folder path that must be given and is a line_text, as it goes into
  // IMAP commands.
  std::string folder_path(const char* key);
  // The same for a folder that may be left out (the empty text then).
  std::string optional_folder_path(const char* key);
  // A URL the engine stores for HTTP exchanges, or the empty text for
  // none: "http://" or "https://" and a host, naming no user or password
  // (which would be stored with it and sent as it stands), as libcurl,
  // which sends it, reads it (http_url.h).
  std::string url(const char* key, const std::string& def = "");
  // A server's host name: no control character (NUL included) and no
  // space, which would have the connection reach one server and the
  // certificate check look at another (usable_host_name).
  std::string host(const char* key, const std::string& def = "");
  // A whole number within the range of T (a JSON number with a fraction of
  // zero counts).
  template <typename T>
  T integer(const char* key, T def);
  // A whole number from min to max; any other refused with out_of_range.
  int64_t integer_within(const char* key, int64_t def, int64_t min, int64_t max,
                         const std::string& out_of_range);
  // Any JSON number, a fraction included.
  double number(const char* key, double def);
  bool flag(const char* key, bool def);
  // The array or object under key; an empty one when absent.
  const json& array(const char* key);
  const json& object(const char* key);
  // An array of texts.
  std::vector<std::string> texts(const char* key);
  // A text, or an array of texts (a list of addresses, say); null when
  // absent.
  const json& text_or_texts(const char* key);
  // An array of objects whose members named in text_keys, when given, are
  // texts.
  const json& objects(const char* key, std::initializer_list<const char*> text_keys);

  // Records a refusal of the command's own checks, unless a mistake was
  // met before.
  void refuse(const std::string& message);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The first mistake as a reply ("protocol", not retryable, naming
  // owner); none while every read was good.
  std::optional<json> refusal(const std::string& request_id, const std::string& owner = "") const;

 private:
  // The value under key; null when absent or null.
  const json* value(const char* key) const;
  void wrong(const char* key, const char* what);

  const json& args_;
  std::string error_;
};

// A request's "args", read where it stands: an empty object when it has
// none.
const json& request_args(const json& request);

extern template int ArgReader::integer<int>(const char*, int);
extern template int64_t ArgReader::integer<int64_t>(const char*, int64_t);

}  // namespace orvane
