/*
 * Decodes the three Japanese encodings into a Sink. EUC-JP and Shift_JIS carry no state between
 * characters: each turn of their loops reads one character at i and sets i so that an ASCII byte
 * ending a bad pair is read again. ISO-2022-JP is a state machine in which escape sequences choose
 * how the following bytes are read. All three share the JIS X 0208 table, where 0 means no code
 * point, and differ in how they compute the pointer into it.
 */
#include "mime/encoding_decoders.h"
#include "mime/encoding_tables.h"

namespace orvane_mime::decoders {
namespace {

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

constexpr char32_t kHalfwidthKatakana = 0xFF61;  // the first of U+FF61-U+FF9F

constexpr TrailTable kShiftJisTrail = trail_table(0x40, 0x7E, 0x80, 0xFC);

}  // namespace

void euc_jp(std::string_view in, Sink& out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char lead = p[i];
    if (is_ascii(lead)) {
      out.ascii(lead);
      ++i;
      continue;
    }
    if (lead != 0x8E && lead != 0x8F && !in_range(lead, 0xA1, 0xFE)) {
      out.error();
      ++i;
      continue;
    }
    if (i + 1 == n) {
      out.error();
      return;
    }
    unsigned char b = p[i + 1];
    if (lead == 0x8E && in_range(b, 0xA1, 0xDF)) {
      out.code_point(kHalfwidthKatakana - 0xA1 + b);
      i += 2;
      continue;
    }
    // 0x8F announces a JIS X 0212 pair.
    const std::uint16_t* index = tables::index_jis0208;
    // Tracks the position of the byte held in b, so that the last line of the loop can resume at
    // it or just after it.
    std::size_t at = i + 1;
    if (lead == 0x8F && in_range(b, 0xA1, 0xFE)) {
      if (i + 2 == n) {
        out.error();
        return;
      }
      index = tables::index_jis0212;
      lead = b;
      at = i + 2;
      b = p[at];
    }
    char32_t cp = 0;
    // A 0x8E or 0x8F whose second byte did not fit still has lead outside 0xA1-0xFE here, so cp
    // stays 0 and it becomes an error. 0xA4 0xA2 gives 3 * 94 + 1 = 283, which is U+3042.
    if (in_range(lead, 0xA1, 0xFE) && in_range(b, 0xA1, 0xFE)) cp = index[(lead - 0xA1) * 94 + b - 0xA1];
    if (cp) {
      out.code_point(cp);
    } else {
      out.error();
    }
    i = is_ascii(b) ? at : at + 1;
  }
}

void iso_2022_jp(std::string_view in, Sink& out) {
  enum class State { ascii, roman, katakana, lead_byte, trail_byte, escape_start, escape };
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  // output_state is the character set chosen by the last good escape sequence; a failed one falls
  // back to it.
  State state = State::ascii, output_state = State::ascii;
  // Holds the first byte of a pair, or the byte after ESC while in State::escape.
  unsigned char lead = 0;
  // Set by an escape sequence, cleared by any output: two escape sequences
  // in a row are an error, so that escapes cannot hide text.
  bool output_flag = false;
  std::size_t i = 0;
  for (;;) {
    // The end of input goes through the switch as well, so that a pair or escape cut short is
    // reported before a text state returns.
    const bool end = i == n;
    const unsigned char b = end ? 0 : p[i];
    switch (state) {
      case State::ascii:
      case State::roman:
        if (end) return;
        ++i;
        if (b == 0x1B) {
          state = State::escape_start;
          continue;
        }
        output_flag = false;
        if (b > 0x7F || b == 0x0E || b == 0x0F) {
          out.error();
        } else if (state == State::roman && b == 0x5C) {
          out.code_point(0x00A5);
        } else if (state == State::roman && b == 0x7E) {
          out.code_point(0x203E);
        } else {
          out.ascii(b);
        }
        continue;
      case State::katakana:
        if (end) return;
        ++i;
        if (b == 0x1B) {
          state = State::escape_start;
          continue;
        }
        output_flag = false;
        if (in_range(b, 0x21, 0x5F)) {
          out.code_point(kHalfwidthKatakana - 0x21 + b);
        } else {
          out.error();
        }
        continue;
      case State::lead_byte:
        if (end) return;
        ++i;
        if (b == 0x1B) {
          state = State::escape_start;
          continue;
        }
        output_flag = false;
        if (in_range(b, 0x21, 0x7E)) {
          lead = b;
          state = State::trail_byte;
        } else {
          out.error();
        }
        continue;
      case State::trail_byte:
        if (end) {
          state = State::lead_byte;
          out.error();
          continue;
        }
        ++i;
        if (b == 0x1B) {
          state = State::escape_start;
          // The lead byte is lost and reported, but the escape sequence that interrupts it is
          // still honoured.
          out.error();
          continue;
        }
        // A bad trail byte is consumed even when it is ASCII, unlike in the other two decoders.
        state = State::lead_byte;
        if (in_range(b, 0x21, 0x7E)) {
          if (char32_t cp = tables::index_jis0208[(lead - 0x21) * 94 + b - 0x21]) {
            out.code_point(cp);
            continue;
          }
        }
        out.error();
        continue;
      case State::escape_start:
        if (!end && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = State::escape;
          ++i;
          continue;
        }
        // The byte is read again in the state before the escape.
        output_flag = false;
        // i has not moved past the byte, and at the end of input the restored state simply
        // returns.
        state = output_state;
        out.error();
        continue;
      case State::escape: {
        State next = State::escape;  // none chosen
        if (!end) {
          if (lead == 0x28 && b == 0x42) next = State::ascii;
          if (lead == 0x28 && b == 0x4A) next = State::roman;
          if (lead == 0x28 && b == 0x49) next = State::katakana;
          if (lead == 0x24 && (b == 0x40 || b == 0x42)) next = State::lead_byte;
        }
        lead = 0;
        if (next != State::escape) {
          ++i;
          state = output_state = next;
          // The new state applies even so: ESC $ B ESC ( B yields one U+FFFD and leaves the
          // decoder in ASCII.
          if (output_flag) out.error();
          output_flag = true;
          continue;
        }
        // Not a sequence we know: the byte after ESC is read again.
        --i;
        // From the ASCII state, ESC ( X comes out as U+FFFD followed by "(X".
        output_flag = false;
        state = output_state;
        out.error();
        continue;
      }
    }
  }
}

void shift_jis(std::string_view in, Sink& out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char lead = p[i];
    if (is_ascii(lead) || lead == 0x80) {
      // Sink::ascii would store 0x80 as a bare byte, which is not UTF-8.
      out.code_point(lead);  // 0x80 is U+0080
      ++i;
      continue;
    }
    if (in_range(lead, 0xA1, 0xDF)) {
      out.code_point(kHalfwidthKatakana - 0xA1 + lead);
      ++i;
      continue;
    }
    if (!in_range(lead, 0x81, 0x9F) && !in_range(lead, 0xE0, 0xFC)) {
      out.error();
      ++i;
      continue;
    }
    if (i + 1 == n) {
      out.error();
      return;
    }
    unsigned char trail = p[i + 1];
    i += 2;
    if (kShiftJisTrail[trail] != kNoTrail) {
      // Subtracting 0xC1 makes lead 0xE0 row 31, right after 0x9F in row 30. 0x82 0xA0 gives 1 *
      // 188 + 95 = 283, the same U+3042 as in EUC-JP.
      std::uint32_t pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + kShiftJisTrail[trail];
      // The end-user-defined rows map onto the Private Use Area.
      if (pointer >= 8836 && pointer <= 10715) {
        // 0xF0 0x40 is pointer 47 * 188 = 8836 and becomes U+E000.
        out.code_point(0xE000 - 8836 + pointer);
        continue;
      }
      if (char32_t cp = tables::index_jis0208[pointer]) {
        out.code_point(cp);
        continue;
      }
    }
    out.error();
    // i is already past both bytes; stepping back keeps an ASCII trail as text.
    if (is_ascii(trail)) --i;
  }
}

}  // namespace orvane_mime::decoders
