/*
 * Decodes Korean double-byte text in one pass, looking each pair up by pointer and turning a bad
 * pair into one U+FFFD without losing an ASCII second byte.
 */
#include "mime/encoding_decoders.h"
#include "mime/encoding_tables.h"

namespace orvane_mime::decoders {

// Unified Hangul Code: leads 0x81-0xFE with trails 0x41-0xFE, a superset of
// the EUC-KR pairs.
void euc_kr(std::string_view in, Sink& out) {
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
    if (lead == 0x80 || lead == 0xFF) {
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
    if (trail >= 0x41 && trail <= 0xFE) {
      // Rows are 190 wide: 0xB0 0xA1 gives 47 * 190 + 96 = 9026, which is U+AC00.
      if (char32_t cp = tables::index_euc_kr[(lead - 0x81) * 190 + trail - 0x41]) {
        out.code_point(cp);
        continue;
      }
    }
    out.error();
    if (is_ascii(trail)) --i;
  }
}

}  // namespace orvane_mime::decoders
