#pragma once
// Small byte-string helpers shared across the engine.

#include <string>
#include <vector>

namespace orvane {

// s without leading and trailing blanks, tabs, line feeds and carriage
// returns (exactly these four bytes).
std::string trim(const std::string& s);

// s with the ASCII letters A-Z (or a-z) mapped to the other case; every other
// byte, UTF-8 sequences included, stays as it is.
std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);

// True when every byte of s is below 0x80: text that needs no encoding to
// go where only ASCII may stand (a header, an SMTP command, a mailbox name).
bool is_ascii(const std::string& s);

// True for the ASCII whitespace bytes TAB, LF, VT, FF, CR and space.
bool is_ascii_ws(unsigned char c);

// s without leading and trailing bytes for which is_ascii_ws holds.
std::string trim_ascii_ws(const std::string& s);

// Standard Base64 (RFC 4648 alphabet, "=" padding) as one unbroken line.
std::string base64_encode(const std::string& bytes);

// Whether s is Standard Base64, line breaks, blanks and tabs aside: only
// the alphabet, in whole groups of four, with "=" padding at the end alone.
bool base64_well_formed(const std::string& s);

// The text itself when every byte is printable ASCII (0x20 to 0x7E), else
// one RFC 2047 encoded word "=?UTF-8?B?...?=" holding the whole text.
std::string encode_word(const std::string& text);

// s with leading and trailing ASCII whitespace removed and every inner run
// of it replaced by one space.
std::string collapse_ws(const std::string& s);

// True when s holds an ASCII control byte (below 0x20, or 0x7F): text that
// would end or corrupt a protocol line it is written into.
bool has_control_byte(const std::string& s);

// True when s, UTF-8, holds a control character, ASCII (below 0x20, or
// 0x7F) or C1 (U+0080 to U+009F, NEL among them), or a Unicode line or
// paragraph separator (U+2028, U+2029): text that would not stay on the
// one line it is shown on.
bool breaks_a_line(const std::string& s);

// True when s, UTF-8, holds a character that changes how the text around
// it is shown without being seen itself: a bidirectional mark, embedding,
// override or isolate (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), or a zero-width one (U+200B to U+200D, U+2060, U+FEFF). A name
// holding one can show as another, or hide what follows it.
bool has_hidden_mark(const std::string& s);

// s with each character has_hidden_mark counts put as U+FFFD, so that it
// shows as written and the reader sees that something was there.
std::string hidden_marks_shown(const std::string& s);

// s as one line of text: collapse_ws, then every other control byte
// dropped, and every character breaks_a_line counts (C1 controls, line and
// paragraph separators) or that reorders the text around it (the
// bidirectional marks, embeddings, overrides and isolates). For a server's
// words that go into a status or an error text.
std::string printable_line(const std::string& s);

// printable_line of s in which each text of hidden (a secret a server
// echoed) stands as "***", also where putting s on one line changed it.
std::string printable_line(const std::string& s, const std::vector<std::string>& hidden);

// text with every occurrence of each of hidden, the longest first, put as
// "***".
std::string masked(std::string text, std::vector<std::string> hidden);

// An error text that says which server refused and in its own words:
// what + " (" + host + " answered: " + reply + ")", or what + " (" + host +
// ")" when the server gave no text. The reply is put on one line
// (printable_line) and cut to 300 bytes at a character boundary; each text
// of hidden that it holds (a secret the server echoed) stands as "***".
std::string with_server_reply(const std::string& what, const std::string& host,
                              const std::string& reply, const std::vector<std::string>& hidden = {});

}  // namespace orvane
