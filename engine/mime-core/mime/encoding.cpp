/*
 * Maps charset labels to encodings and decodes bytes with the chosen one. encoding_for_label
 * normalises a label and looks it up by binary search in a table sorted at compile time.
 * encoding_decode lets a leading byte-order mark overrule the encoding it is given, then passes
 * the remaining bytes to encoding_decode_without_bom. That function picks one decoder, which
 * writes into a local sink whose finished result is returned. The tables are constant and no state
 * is kept between calls.
 */
#include "mime/encoding.h"

#include <algorithm>
#include <array>

#include "mime/encoding_decoders.h"
#include "mime/encoding_tables.h"

namespace orvane_mime {
namespace {

// One row of the lookup table. Several rows may share an encoding, but a name should occur once,
// since the search stops at the first match.
struct Label {
  // Must be written in lowercase and without surrounding space, because the label searched for is
  // brought into that form before the comparison.
  std::string_view name;
  // The decoder to use, which need not bear the label's name: "iso-8859-1" and "ascii" both select
  // windows_1252, and "gb2312" selects gbk.
  Encoding encoding;
};

// The label table of the Encoding Standard, sorted for binary search.
constexpr Label kLabels[] = {
    {"866", Encoding::ibm866},
    {"ansi_x3.4-1968", Encoding::windows_1252},
    {"arabic", Encoding::iso_8859_6},
    {"ascii", Encoding::windows_1252},
    {"asmo-708", Encoding::iso_8859_6},
    {"big5", Encoding::big5},
    {"big5-hkscs", Encoding::big5},
    {"chinese", Encoding::gbk},
    {"cn-big5", Encoding::big5},
    {"cp1250", Encoding::windows_1250},
    {"cp1251", Encoding::windows_1251},
    {"cp1252", Encoding::windows_1252},
    {"cp1253", Encoding::windows_1253},
    {"cp1254", Encoding::windows_1254},
    {"cp1255", Encoding::windows_1255},
    {"cp1256", Encoding::windows_1256},
    {"cp1257", Encoding::windows_1257},
    {"cp1258", Encoding::windows_1258},
    {"cp819", Encoding::windows_1252},
    {"cp866", Encoding::ibm866},
    {"csbig5", Encoding::big5},
    {"cseuckr", Encoding::euc_kr},
    {"cseucpkdfmtjapanese", Encoding::euc_jp},
    {"csgb2312", Encoding::gbk},
    {"csibm866", Encoding::ibm866},
    {"csiso2022jp", Encoding::iso_2022_jp},
    {"csiso2022kr", Encoding::replacement},
    {"csiso58gb231280", Encoding::gbk},
    {"csiso88596e", Encoding::iso_8859_6},
    {"csiso88596i", Encoding::iso_8859_6},
    {"csiso88598e", Encoding::iso_8859_8},
    {"csiso88598i", Encoding::iso_8859_8_i},
    {"csisolatin1", Encoding::windows_1252},
    {"csisolatin2", Encoding::iso_8859_2},
    {"csisolatin3", Encoding::iso_8859_3},
    {"csisolatin4", Encoding::iso_8859_4},
    {"csisolatin5", Encoding::windows_1254},
    {"csisolatin6", Encoding::iso_8859_10},
    {"csisolatin9", Encoding::iso_8859_15},
    {"csisolatinarabic", Encoding::iso_8859_6},
    {"csisolatincyrillic", Encoding::iso_8859_5},
    {"csisolatingreek", Encoding::iso_8859_7},
    {"csisolatinhebrew", Encoding::iso_8859_8},
    {"cskoi8r", Encoding::koi8_r},
    {"csksc56011987", Encoding::euc_kr},
    {"csmacintosh", Encoding::macintosh},
    {"csshiftjis", Encoding::shift_jis},
    {"csunicode", Encoding::utf16le},
    {"cyrillic", Encoding::iso_8859_5},
    {"dos-874", Encoding::windows_874},
    {"ecma-114", Encoding::iso_8859_6},
    {"ecma-118", Encoding::iso_8859_7},
    {"elot_928", Encoding::iso_8859_7},
    {"euc-jp", Encoding::euc_jp},
    {"euc-kr", Encoding::euc_kr},
    {"gb18030", Encoding::gb18030},
    {"gb2312", Encoding::gbk},
    {"gb_2312", Encoding::gbk},
    {"gb_2312-80", Encoding::gbk},
    {"gbk", Encoding::gbk},
    {"greek", Encoding::iso_8859_7},
    {"greek8", Encoding::iso_8859_7},
    {"hebrew", Encoding::iso_8859_8},
    {"hz-gb-2312", Encoding::replacement},
    {"ibm819", Encoding::windows_1252},
    {"ibm866", Encoding::ibm866},
    {"iso-10646-ucs-2", Encoding::utf16le},
    {"iso-2022-cn", Encoding::replacement},
    {"iso-2022-cn-ext", Encoding::replacement},
    {"iso-2022-jp", Encoding::iso_2022_jp},
    {"iso-2022-kr", Encoding::replacement},
    {"iso-8859-1", Encoding::windows_1252},
    {"iso-8859-10", Encoding::iso_8859_10},
    {"iso-8859-11", Encoding::windows_874},
    {"iso-8859-13", Encoding::iso_8859_13},
    {"iso-8859-14", Encoding::iso_8859_14},
    {"iso-8859-15", Encoding::iso_8859_15},
    {"iso-8859-16", Encoding::iso_8859_16},
    {"iso-8859-2", Encoding::iso_8859_2},
    {"iso-8859-3", Encoding::iso_8859_3},
    {"iso-8859-4", Encoding::iso_8859_4},
    {"iso-8859-5", Encoding::iso_8859_5},
    {"iso-8859-6", Encoding::iso_8859_6},
    {"iso-8859-6-e", Encoding::iso_8859_6},
    {"iso-8859-6-i", Encoding::iso_8859_6},
    {"iso-8859-7", Encoding::iso_8859_7},
    {"iso-8859-8", Encoding::iso_8859_8},
    {"iso-8859-8-e", Encoding::iso_8859_8},
    {"iso-8859-8-i", Encoding::iso_8859_8_i},
    {"iso-8859-9", Encoding::windows_1254},
    {"iso-ir-100", Encoding::windows_1252},
    {"iso-ir-101", Encoding::iso_8859_2},
    {"iso-ir-109", Encoding::iso_8859_3},
    {"iso-ir-110", Encoding::iso_8859_4},
    {"iso-ir-126", Encoding::iso_8859_7},
    {"iso-ir-127", Encoding::iso_8859_6},
    {"iso-ir-138", Encoding::iso_8859_8},
    {"iso-ir-144", Encoding::iso_8859_5},
    {"iso-ir-148", Encoding::windows_1254},
    {"iso-ir-149", Encoding::euc_kr},
    {"iso-ir-157", Encoding::iso_8859_10},
    {"iso-ir-58", Encoding::gbk},
    {"iso8859-1", Encoding::windows_1252},
    {"iso8859-10", Encoding::iso_8859_10},
    {"iso8859-11", Encoding::windows_874},
    {"iso8859-13", Encoding::iso_8859_13},
    {"iso8859-14", Encoding::iso_8859_14},
    {"iso8859-15", Encoding::iso_8859_15},
    {"iso8859-2", Encoding::iso_8859_2},
    {"iso8859-3", Encoding::iso_8859_3},
    {"iso8859-4", Encoding::iso_8859_4},
    {"iso8859-5", Encoding::iso_8859_5},
    {"iso8859-6", Encoding::iso_8859_6},
    {"iso8859-7", Encoding::iso_8859_7},
    {"iso8859-8", Encoding::iso_8859_8},
    {"iso8859-9", Encoding::windows_1254},
    {"iso88591", Encoding::windows_1252},
    {"iso885910", Encoding::iso_8859_10},
    {"iso885911", Encoding::windows_874},
    {"iso885913", Encoding::iso_8859_13},
    {"iso885914", Encoding::iso_8859_14},
    {"iso885915", Encoding::iso_8859_15},
    {"iso88592", Encoding::iso_8859_2},
    {"iso88593", Encoding::iso_8859_3},
    {"iso88594", Encoding::iso_8859_4},
    {"iso88595", Encoding::iso_8859_5},
    {"iso88596", Encoding::iso_8859_6},
    {"iso88597", Encoding::iso_8859_7},
    {"iso88598", Encoding::iso_8859_8},
    {"iso88599", Encoding::windows_1254},
    {"iso_8859-1", Encoding::windows_1252},
    {"iso_8859-15", Encoding::iso_8859_15},
    {"iso_8859-1:1987", Encoding::windows_1252},
    {"iso_8859-2", Encoding::iso_8859_2},
    {"iso_8859-2:1987", Encoding::iso_8859_2},
    {"iso_8859-3", Encoding::iso_8859_3},
    {"iso_8859-3:1988", Encoding::iso_8859_3},
    {"iso_8859-4", Encoding::iso_8859_4},
    {"iso_8859-4:1988", Encoding::iso_8859_4},
    {"iso_8859-5", Encoding::iso_8859_5},
    {"iso_8859-5:1988", Encoding::iso_8859_5},
    {"iso_8859-6", Encoding::iso_8859_6},
    {"iso_8859-6:1987", Encoding::iso_8859_6},
    {"iso_8859-7", Encoding::iso_8859_7},
    {"iso_8859-7:1987", Encoding::iso_8859_7},
    {"iso_8859-8", Encoding::iso_8859_8},
    {"iso_8859-8:1988", Encoding::iso_8859_8},
    {"iso_8859-9", Encoding::windows_1254},
    {"iso_8859-9:1989", Encoding::windows_1254},
    {"koi", Encoding::koi8_r},
    {"koi8", Encoding::koi8_r},
    {"koi8-r", Encoding::koi8_r},
    {"koi8-ru", Encoding::koi8_u},
    {"koi8-u", Encoding::koi8_u},
    {"koi8_r", Encoding::koi8_r},
    {"korean", Encoding::euc_kr},
    {"ks_c_5601-1987", Encoding::euc_kr},
    {"ks_c_5601-1989", Encoding::euc_kr},
    {"ksc5601", Encoding::euc_kr},
    {"ksc_5601", Encoding::euc_kr},
    {"l1", Encoding::windows_1252},
    {"l2", Encoding::iso_8859_2},
    {"l3", Encoding::iso_8859_3},
    {"l4", Encoding::iso_8859_4},
    {"l5", Encoding::windows_1254},
    {"l6", Encoding::iso_8859_10},
    {"l9", Encoding::iso_8859_15},
    {"latin1", Encoding::windows_1252},
    {"latin2", Encoding::iso_8859_2},
    {"latin3", Encoding::iso_8859_3},
    {"latin4", Encoding::iso_8859_4},
    {"latin5", Encoding::windows_1254},
    {"latin6", Encoding::iso_8859_10},
    {"logical", Encoding::iso_8859_8_i},
    {"mac", Encoding::macintosh},
    {"macintosh", Encoding::macintosh},
    {"ms932", Encoding::shift_jis},
    {"ms_kanji", Encoding::shift_jis},
    {"replacement", Encoding::replacement},
    {"shift-jis", Encoding::shift_jis},
    {"shift_jis", Encoding::shift_jis},
    {"sjis", Encoding::shift_jis},
    {"sun_eu_greek", Encoding::iso_8859_7},
    {"tis-620", Encoding::windows_874},
    {"ucs-2", Encoding::utf16le},
    {"unicode", Encoding::utf16le},
    {"unicode-1-1-utf-8", Encoding::utf8},
    {"unicode11utf8", Encoding::utf8},
    {"unicode20utf8", Encoding::utf8},
    {"unicodefeff", Encoding::utf16le},
    {"unicodefffe", Encoding::utf16be},
    {"us-ascii", Encoding::windows_1252},
    {"utf-16", Encoding::utf16le},
    {"utf-16be", Encoding::utf16be},
    {"utf-16le", Encoding::utf16le},
    {"utf-8", Encoding::utf8},
    {"utf8", Encoding::utf8},
    {"visual", Encoding::iso_8859_8},
    {"windows-1250", Encoding::windows_1250},
    {"windows-1251", Encoding::windows_1251},
    {"windows-1252", Encoding::windows_1252},
    {"windows-1253", Encoding::windows_1253},
    {"windows-1254", Encoding::windows_1254},
    {"windows-1255", Encoding::windows_1255},
    {"windows-1256", Encoding::windows_1256},
    {"windows-1257", Encoding::windows_1257},
    {"windows-1258", Encoding::windows_1258},
    {"windows-31j", Encoding::shift_jis},
    {"windows-874", Encoding::windows_874},
    {"windows-949", Encoding::euc_kr},
    {"x-cp1250", Encoding::windows_1250},
    {"x-cp1251", Encoding::windows_1251},
    {"x-cp1252", Encoding::windows_1252},
    {"x-cp1253", Encoding::windows_1253},
    {"x-cp1254", Encoding::windows_1254},
    {"x-cp1255", Encoding::windows_1255},
    {"x-cp1256", Encoding::windows_1256},
    {"x-cp1257", Encoding::windows_1257},
    {"x-cp1258", Encoding::windows_1258},
    {"x-euc-jp", Encoding::euc_jp},
    {"x-gbk", Encoding::gbk},
    {"x-mac-cyrillic", Encoding::x_mac_cyrillic},
    {"x-mac-roman", Encoding::macintosh},
    {"x-mac-ukrainian", Encoding::x_mac_cyrillic},
    {"x-sjis", Encoding::shift_jis},
    {"x-unicode20utf8", Encoding::utf8},
    {"x-user-defined", Encoding::x_user_defined},
    {"x-x-big5", Encoding::big5},
};
// The binary search finds nothing reliably in an unsorted table, so a misplaced row stops the
// build. The order is by byte value: digits come before letters, and '-' before '_', which puts
// "iso-8859-1" ahead of "iso_8859-1". Equal neighbours would pass this check.
static_assert(std::ranges::is_sorted(kLabels, {}, &Label::name));

// Also the size of the lookup buffer. It has to grow with a longer label, which would otherwise be
// turned away before the search; the sort check above does not notice that.
constexpr std::size_t kLongestLabel = 19;  // "cseucpkdfmtjapanese"

// The five characters that the Encoding Standard calls ASCII whitespace. Vertical tab is not among
// them, so a label that starts with one is not trimmed and finds no match.
bool is_label_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The table for an encoding in which each byte stands for one character, or null for the encodings
// that have a decoder of their own. The pointer refers to a constant table and is not to be freed.
const std::uint16_t* single_byte_index(Encoding encoding) {
  using namespace tables;
  switch (encoding) {
    case Encoding::ibm866: return index_ibm866;
    case Encoding::iso_8859_2: return index_iso_8859_2;
    case Encoding::iso_8859_3: return index_iso_8859_3;
    case Encoding::iso_8859_4: return index_iso_8859_4;
    case Encoding::iso_8859_5: return index_iso_8859_5;
    case Encoding::iso_8859_6: return index_iso_8859_6;
    case Encoding::iso_8859_7: return index_iso_8859_7;
    // Both names use one table because they differ in the order in which text is stored, visual or
    // logical, and not in the characters the bytes stand for.
    case Encoding::iso_8859_8:
    case Encoding::iso_8859_8_i: return index_iso_8859_8;
    case Encoding::iso_8859_10: return index_iso_8859_10;
    case Encoding::iso_8859_13: return index_iso_8859_13;
    case Encoding::iso_8859_14: return index_iso_8859_14;
    case Encoding::iso_8859_15: return index_iso_8859_15;
    case Encoding::iso_8859_16: return index_iso_8859_16;
    case Encoding::koi8_r: return index_koi8_r;
    case Encoding::koi8_u: return index_koi8_u;
    case Encoding::macintosh: return index_macintosh;
    case Encoding::windows_874: return index_windows_874;
    case Encoding::windows_1250: return index_windows_1250;
    case Encoding::windows_1251: return index_windows_1251;
    case Encoding::windows_1252: return index_windows_1252;
    case Encoding::windows_1253: return index_windows_1253;
    case Encoding::windows_1254: return index_windows_1254;
    case Encoding::windows_1255: return index_windows_1255;
    case Encoding::windows_1256: return index_windows_1256;
    case Encoding::windows_1257: return index_windows_1257;
    case Encoding::windows_1258: return index_windows_1258;
    case Encoding::x_mac_cyrillic: return index_x_mac_cyrillic;
    // Reached by the multi-byte encodings, the UTF forms, replacement and x_user_defined.
    // encoding_decode_without_bom gives each of those its own case, so null does not get to the
    // single-byte decoder. A new encoding needs a case in one of the two switches.
    default: return nullptr;
  }
}

// The encoding a leading byte-order mark selects, and the mark's length.
std::optional<std::pair<Encoding, std::size_t>> sniff_bom(std::string_view bytes) {
  // The three marks differ in their first byte, so the order of the tests does not matter. Input
  // shorter than a mark simply fails to match, and empty input gives nullopt.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::pair{Encoding::utf8, std::size_t{3}};
  // The mark is U+FEFF written in the text's own byte order: FE FF has the high byte first and
  // means big-endian, FF FE is the reverse.
  if (bytes.starts_with("\xFE\xFF")) return std::pair{Encoding::utf16be, std::size_t{2}};
  if (bytes.starts_with("\xFF\xFE")) return std::pair{Encoding::utf16le, std::size_t{2}};
  return std::nullopt;
}

}  // namespace

// Trims the label, lowers its ASCII letters and searches the table, so " UTF-8\r" becomes "utf-8"
// and gives utf8. Space inside a label stays, and "utf 8" finds nothing. An unknown label gives
// nullopt, leaving the choice of a default to the caller.
std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_label_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_label_space(label.back())) label.remove_suffix(1);
  // This has to come before the copy: buf holds kLongestLabel characters, and a longer label would
  // be written past its end. Nothing is lost, since no row is longer.
  if (label.empty() || label.size() > kLongestLabel) return std::nullopt;
  std::array<char, kLongestLabel> buf;
  // Only A to Z are changed, whatever the locale. Bytes outside ASCII are copied as they are and
  // match no row.
  std::ranges::transform(label, buf.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  // Covers only the part of buf that was filled, as the rest is uninitialised. The view ends with
  // this call, which is why the encoding is returned and not the key.
  std::string_view key(buf.data(), label.size());
  auto it = std::ranges::lower_bound(kLabels, key, {}, &Label::name);
  // lower_bound gives the first name not less than the key, which need not be equal to it. "utf8x"
  // lands on "visual" and is refused here; "zzz" lands on the end, which must be tested before it
  // is dereferenced.
  if (it == std::end(kLabels) || it->name != key) return std::nullopt;
  return it->encoding;
}

Decoded encoding_decode(std::string_view bytes, Encoding encoding) {
  // The mark wins over the encoding passed in and is cut off: EF BB BF 41 with windows_1252 is
  // decoded as UTF-8 from the single byte 41. Going on to the variant without a mark check means
  // that a second mark is not looked for.
  if (auto bom = sniff_bom(bytes)) return encoding_decode_without_bom(bytes.substr(bom->second), bom->first);
  return encoding_decode_without_bom(bytes, encoding);
}

// Uses exactly the encoding it is given. A mark at the start is not examined or removed here, but
// goes to the decoder with the other bytes.
Decoded encoding_decode_without_bom(std::string_view bytes, Encoding encoding) {
  decoders::Sink out(bytes.size());
  switch (encoding) {
    case Encoding::utf8: decoders::utf8(bytes, out); break;
    // The Encoding Standard defines the GBK decoder as the gb18030 decoder, so both share it and
    // text labelled gbk may also hold four-byte sequences.
    case Encoding::gbk:
    case Encoding::gb18030: decoders::gb18030(bytes, out); break;
    case Encoding::big5: decoders::big5(bytes, out); break;
    case Encoding::euc_jp: decoders::euc_jp(bytes, out); break;
    case Encoding::iso_2022_jp: decoders::iso_2022_jp(bytes, out); break;
    case Encoding::shift_jis: decoders::shift_jis(bytes, out); break;
    case Encoding::euc_kr: decoders::euc_kr(bytes, out); break;
    // Stands for encodings the standard refuses to decode, such as those labelled "iso-2022-kr"
    // and "hz-gb-2312". The bytes are not read as text in them.
    case Encoding::replacement: decoders::replacement(bytes, out); break;
    // The flag selects the byte order, true for big-endian; the two UTF-16 cases differ in nothing
    // else.
    case Encoding::utf16be: decoders::utf16(bytes, true, out); break;
    case Encoding::utf16le: decoders::utf16(bytes, false, out); break;
    case Encoding::x_user_defined: decoders::x_user_defined(bytes, out); break;
    // What is left are the single-byte encodings, which share one decoder and differ only in the
    // table handed to it.
    default: decoders::single_byte(bytes, single_byte_index(encoding), out); break;
  }
  // finish is called on the sink as an rvalue, so it comes last and the sink is not used again.
  return std::move(out).finish();
}

}  // namespace orvane_mime
