#include "store/base/json_bounded_parse.h"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// What the library's tree takes of the C library's heap, about: each value
// is 16 bytes in its array's storage, which doubles as it grows, or in its
// member's node of the object's map; an array, an object and a text each
// have an allocation of their own, and a text too long to be kept inside
// its string (15 bytes) one more for its bytes.
constexpr size_t kArraySlotBytes = 32;
constexpr size_t kMemberBytes = 96;
constexpr size_t kArrayBytes = 32;
constexpr size_t kObjectBytes = 64;
constexpr size_t kStringBytes = 48;
constexpr size_t kInlineTextBytes = 15;
constexpr size_t kRoomStep = 64u << 10;

size_t text_bytes(size_t length) { return length > kInlineTextBytes ? length + 24 : 0; }

// The JSON library's event parser calls this for each value as it reads
// the text; the tree is built here, value by value, while what it takes is
// counted, and returning false stops the parse.
class BoundedReader {
 public:
  BoundedReader(const JsonBounds& bounds, json& root) : bounds_(bounds), root_(root) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool b) { return scalar(b); }
  bool number_integer(json::number_integer_t n) { return scalar(n); }
  bool number_unsigned(json::number_unsigned_t n) { return scalar(n); }
  bool number_float(json::number_float_t n, const std::string&) { return scalar(n); }
  bool string(std::string& s) {
    if (skipped_ > 0) return true;
    const size_t bytes = kStringBytes + text_bytes(s.size());
    // The parser hands over its own buffer, which it clears before the next
    // text: taken as it is, a long text is never held twice.
    return scalar(json(std::move(s)), bytes);
  }
  bool binary(json::binary_t&) { return true; }  // no JSON text holds one

  bool start_object(std::size_t) { return open(json::object(), kObjectBytes); }
  bool start_array(std::size_t) { return open(json::array(), kArrayBytes); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (skipped_ > 0) return true;
    if (!keys_.back().insert(name).second && !repeated) repeated = name;
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception&) {
    failed = true;
    return false;
  }

  // The tree is whole: the last of what it takes is told.
  void tell_whole() {
    if (bounds_.room && !bounds_.room(bytes_)) no_room = true;
  }

  bool failed = false;
  bool too_deep = false;
  bool too_many_values = false;
  bool no_room = false;
  std::optional<std::string> repeated;  // the first key met twice

 private:
  // Counts a value and what it takes, with the slot or member it is put in.
  bool count(size_t bytes) {
    if (++values_ > bounds_.max_values) {
      too_many_values = true;
      return false;
    }
    const bool member = !open_.empty() && open_.back()->is_object();
    bytes_ += bytes + (open_.empty() ? 0
                       : member  ? kMemberBytes + text_bytes(key_.size())
                                 : kArraySlotBytes);
    if (bounds_.room && bytes_ >= told_ + kRoomStep) {
      told_ = bytes_;
      if (!bounds_.room(bytes_)) {
        no_room = true;
        return false;
      }
    }
    return true;
  }

  // Puts the value where the parse stands: as the text itself, an array's
  // next element or the member whose name was read last (a later member
  // of the same name takes the place of the earlier, as the library does).
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      json::array_t& elements = parent.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  bool scalar(json&& value, size_t bytes = 0) {
    if (skipped_ > 0) return true;
    if (!count(bytes)) return false;
    place(std::move(value));
    return true;
  }

  // Only the innermost open container grows, so the pointers to those
  // around it stay valid.
  bool open(json&& container, size_t bytes) {
    if (skipped_ > 0 || static_cast<int>(open_.size()) >= bounds_.max_depth) {
      // Left out with its member's name, and not looked into.
      too_deep = true;
      ++skipped_;
      return true;
    }
    if (!count(bytes)) return false;
    const bool object = container.is_object();
    open_.push_back(place(std::move(container)));
    if (object) keys_.emplace_back();
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    if (open_.back()->is_object()) keys_.pop_back();
    open_.pop_back();
    return true;
  }

  const JsonBounds& bounds_;
  json& root_;
  std::vector<json*> open_;  // the containers being read, innermost last
  std::vector<std::unordered_set<std::string>> keys_;  // of each open object
  std::string key_;          // the name of the member being read
  int skipped_ = 0;          // containers open past max_depth
  size_t values_ = 0;
  size_t bytes_ = 0;
  size_t told_ = 0;  // bytes_ when room was last told
};

}  // namespace

JsonParse json_parse_bounded(std::string_view text, const JsonBounds& bounds, json& out,
                             std::string* duplicate) {
  out = json();
  // The JSON library takes a NUL byte for the end of its input and would
  // read the text up to it, dropping the rest unseen. No JSON text holds
  // one (a string writes it \u0000).
  if (text.find('\0') != std::string_view::npos) {
    out = json(json::value_t::discarded);
    return JsonParse::invalid;
  }
  BoundedReader reader(bounds, out);
  // The library's event parser keeps its own stack on the heap, whatever
  // the depth.
  if (json::sax_parse(text, &reader)) reader.tell_whole();
  if (reader.too_many_values) return JsonParse::too_many_values;
  if (reader.no_room) return JsonParse::no_room;
  if (reader.too_deep) return JsonParse::too_deep;
  if (reader.failed) {
    out = json(json::value_t::discarded);
    return JsonParse::invalid;
  }
  if (!reader.repeated) return JsonParse::ok;
  if (duplicate) *duplicate = std::move(*reader.repeated);
  return JsonParse::duplicate_key;
}

}  // namespace orvane
