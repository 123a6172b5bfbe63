#include "message/address_list.h"

#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "store/base/text.h"

namespace orvane {

namespace {

// The lexical pieces of an address list. Blanks, line breaks and comments
// only separate them.
enum class Kind {
  word,     // a run of atext, UTF-8 included
  quoted,   // a quoted string, quotes and escapes as written
  angle,    // <...>: text holds what lies between the brackets
  literal,  // a domain literal [...], brackets included
  special,  // one of ( ) < > [ ] : ; @ \ , . " or a control byte
  broken,   // an unclosed quote, comment, bracket or literal
  end,
};

struct Token {
  Kind kind = Kind::end;
  std::string text;
  size_t begin = 0;  // where it starts in the text read
  size_t end = 0;    // just after it
};

// text with each backslash escape replaced by the byte it escapes.
std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

bool is_atext(unsigned char c) {
  if (c < 0x20 || c == 0x7f || c == ' ') return false;
  return std::strchr("()<>[]:;@\\,.\"", c) == nullptr;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Token next() {
    if (!skip_blanks_and_comments()) return piece(Kind::broken, s_.size());
    if (pos_ == s_.size()) return piece(Kind::end, pos_);
    const unsigned char c = s_[pos_];
    if (is_atext(c)) {
      size_t end = pos_;
      while (end < s_.size() && is_atext(s_[end])) ++end;
      return piece(Kind::word, end);
    }
    if (c == '"') return closed(Kind::quoted, '"');
    if (c == '[') return closed(Kind::literal, ']');
    if (c == '<') {
      Token t = closed(Kind::angle, '>');
      if (t.kind == Kind::angle) t.text = t.text.substr(1, t.text.size() - 2);
      return t;
    }
    return piece(Kind::special, pos_ + 1);
  }

  // The comments skipped since the last call, each without its outer
  // parentheses and with its escapes undone.
  std::vector<std::string> take_comments() { return std::exchange(comments_, {}); }

 private:
  Token piece(Kind kind, size_t end) {
    Token t;
    t.kind = kind;
    t.begin = pos_;
    t.end = end;
    t.text = std::string(s_.substr(pos_, end - pos_));
    pos_ = end;
    return t;
  }

  // From the opening byte at pos_ to the closing one; a backslash escapes
  // the next byte, and inside angle brackets a quoted string may hold ">".
  Token closed(Kind kind, char close) {
    bool quoted = false;
    for (size_t i = pos_ + 1; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\\') {
        ++i;
      } else if (kind == Kind::angle && c == '"') {
        quoted = !quoted;
      } else if (c == close && !quoted) {
        return piece(kind, i + 1);
      }
    }
    return piece(Kind::broken, s_.size());
  }

  // False when a comment is left open.
  bool skip_blanks_and_comments() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
        continue;
      }
      if (c != '(') return true;
      const size_t start = pos_;
      int depth = 0;
      for (; pos_ < s_.size(); ++pos_) {
        const char d = s_[pos_];
        if (d == '\\') {
          ++pos_;
        } else if (d == '(') {
          ++depth;
        } else if (d == ')' && --depth == 0) {
          break;
        }
      }
      if (pos_ >= s_.size()) {
        pos_ = start;
        return false;
      }
      comments_.push_back(unescaped(s_.substr(start + 1, pos_ - start - 1)));
      ++pos_;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<std::string> comments_;
};

bool is_special(const Token& t, char c) { return t.kind == Kind::special && t.text[0] == c; }

// A display name: words, quoted strings and (obsolete, but common) dots.
bool is_phrase(std::span<const Token> tokens) {
  for (const Token& t : tokens)
    if (t.kind != Kind::word && t.kind != Kind::quoted && !is_special(t, '.')) return false;
  return true;
}

// A display name as a reader sees it: its words, and its quoted strings
// without quotes and escapes, with one space where the text had blanks or
// comments between them.
std::string phrase_name(std::span<const Token> phrase) {
  std::string out;
  for (size_t i = 0; i < phrase.size(); ++i) {
    const Token& t = phrase[i];
    if (i > 0 && t.begin > phrase[i - 1].end) out += ' ';
    out += t.kind == Kind::quoted ? unescaped(std::string_view(t.text).substr(1, t.text.size() - 2))
                                  : t.text;
  }
  return out;
}

// local-part "@" domain, the tokens used up exactly: words or quoted
// strings joined by dots, then words joined by dots or a domain literal.
std::optional<std::string> addr_spec(const std::vector<Token>& tokens) {
  size_t i = 0;
  std::string out;
  auto dotted = [&](bool quoted_allowed) {
    while (true) {
      if (i == tokens.size()) return false;
      const Token& t = tokens[i];
      if (t.kind != Kind::word && !(quoted_allowed && t.kind == Kind::quoted)) return false;
      out += t.text;
      if (++i == tokens.size() || !is_special(tokens[i], '.')) return true;
      out += '.';
      ++i;
    }
  };
  if (!dotted(true)) return std::nullopt;
  if (i == tokens.size() || !is_special(tokens[i], '@')) return std::nullopt;
  out += '@';
  ++i;
  if (i < tokens.size() && tokens[i].kind == Kind::literal) {
    out += tokens[i++].text;
  } else if (!dotted(false)) {
    return std::nullopt;
  }
  if (i != tokens.size()) return std::nullopt;
  return out;
}

std::vector<Token> tokens_of(std::string_view text) {
  Lexer lexer(text);
  std::vector<Token> out;
  for (Token t = lexer.next(); t.kind != Kind::end; t = lexer.next()) out.push_back(std::move(t));
  return out;
}

// What lies between angle brackets: an addr-spec, after an obsolete source
// route ("@relay.example:") when one leads it.
std::optional<std::string> angle_address(const std::string& inner) {
  std::vector<Token> tokens = tokens_of(inner);
  if (!tokens.empty() && is_special(tokens[0], '@')) {
    size_t colon = 0;
    while (colon < tokens.size() && !is_special(tokens[colon], ':')) ++colon;
    if (colon == tokens.size()) return std::nullopt;
    tokens.erase(tokens.begin(), tokens.begin() + colon + 1);
  }
  for (const Token& t : tokens)
    if (t.kind == Kind::broken) return std::nullopt;
  return addr_spec(tokens);
}

// The address of one mailbox: "phrase <addr-spec>" or a bare addr-spec.
std::optional<std::string> mailbox_address(const std::vector<Token>& tokens) {
  size_t angle = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Kind::angle) continue;
    if (angle != tokens.size()) return std::nullopt;
    angle = i;
  }
  if (angle == tokens.size()) return addr_spec(tokens);
  if (angle + 1 != tokens.size()) return std::nullopt;  // words after the address
  if (!is_phrase(std::span(tokens).first(angle))) return std::nullopt;
  return angle_address(tokens[angle].text);
}

// Walks the elements of text. Tells visit.mailbox each mailbox (its
// address, its text as written, trimmed, its display name and the comments
// in it), group members included, between visit.group (with the group's
// display name) and visit.group_end. Answers false at the first element
// that holds no usable address, with bad_begin and bad_end around it.
template <typename Visitor>
bool walk_address_list(std::string_view text, Visitor& visit, size_t& bad_begin, size_t& bad_end) {
  Lexer lexer(text);
  std::vector<Token> element;
  std::vector<std::string> comments;
  size_t element_begin = 0;
  bool in_group = false;
  auto refuse = [&](size_t end) {
    bad_begin = element_begin;
    bad_end = end;
    return false;
  };
  while (true) {
    Token t = lexer.next();
    for (std::string& c : lexer.take_comments()) comments.push_back(std::move(c));
    if (t.kind == Kind::broken) return refuse(text.size());
    const bool closes_group = in_group && is_special(t, ';');
    if (t.kind == Kind::end || is_special(t, ',') || closes_group) {
      if (!element.empty()) {
        std::optional<std::string> address = mailbox_address(element);
        if (!address) return refuse(t.begin);
        size_t angle = 0;
        while (angle < element.size() && element[angle].kind != Kind::angle) ++angle;
        const size_t phrase = angle == element.size() ? 0 : angle;
        visit.mailbox(std::move(*address),
                      trim(std::string(text.substr(element_begin, t.begin - element_begin))),
                      phrase_name(std::span(element).first(phrase)), comments);
      }
      if (in_group && (closes_group || t.kind == Kind::end)) {
        visit.group_end();
        in_group = false;
      }
      if (t.kind == Kind::end) return true;
      element.clear();
      comments.clear();
      element_begin = t.end;
      continue;
    }
    // "display-name:" opens a group; its members follow up to ";".
    if (is_special(t, ':') && !in_group && is_phrase(element)) {
      in_group = true;
      visit.group(phrase_name(element));
      element.clear();
      comments.clear();
      element_begin = t.end;
      continue;
    }
    element.push_back(std::move(t));
  }
}

// A visitor that keeps nothing of groups.
struct MailboxVisitor {
  void group(const std::string&) {}
  void group_end() {}
};

}  // namespace

bool parse_address_list(std::string_view text, std::vector<std::string>& out, std::string& bad) {
  struct : MailboxVisitor {
    std::vector<std::string>* out;
    void mailbox(std::string address, std::string, std::string, const std::vector<std::string>&) {
      out->push_back(std::move(address));
    }
  } keep_addresses;
  keep_addresses.out = &out;
  size_t bad_begin = 0;
  size_t bad_end = 0;
  if (walk_address_list(text, keep_addresses, bad_begin, bad_end)) return true;
  bad = trim(std::string(text.substr(bad_begin, bad_end - bad_begin)));
  return false;
}

std::vector<std::string> address_list_entries(std::string_view text) {
  struct : MailboxVisitor {
    std::vector<std::string> out;
    void mailbox(std::string, std::string written, std::string, const std::vector<std::string>&) {
      out.push_back(std::move(written));
    }
  } keep_entries;
  size_t bad_begin = 0;
  size_t bad_end = 0;
  if (!walk_address_list(text, keep_entries, bad_begin, bad_end)) {
    std::string rest = trim(std::string(text.substr(bad_begin)));
    if (!rest.empty()) keep_entries.out.push_back(std::move(rest));
  }
  return keep_entries.out;
}

std::vector<std::string> address_list_shown(std::string_view text) {
  std::vector<std::string> entries = address_list_entries(text);
  for (std::string& entry : entries) entry = hidden_marks_shown(entry);
  return entries;
}

bool read_address_list(std::string_view text, std::vector<ListedElement>& out) {
  struct {
    std::vector<ListedElement>* out;
    bool in_group = false;
    void mailbox(std::string address, std::string, std::string name,
                 const std::vector<std::string>& comments) {
      // "ann@example.org (Ann Lee)": the old way of naming a mailbox.
      if (name.empty()) {
        for (const std::string& c : comments) name += (name.empty() ? "" : " ") + c;
      }
      if (!in_group) out->emplace_back();
      out->back().mailboxes.push_back(ListedMailbox{std::move(name), std::move(address)});
    }
    void group(std::string name) {
      in_group = true;
      out->push_back(ListedElement{std::move(name), {}});
    }
    void group_end() { in_group = false; }
  } keep_elements{&out};
  size_t bad_begin = 0;
  size_t bad_end = 0;
  return walk_address_list(text, keep_elements, bad_begin, bad_end);
}

}  // namespace orvane
