/*
 * Puts the fixed-size record and magic after the signature, so a reader can work back from the end
 * using the stored length.
 */
#include "tools/modsign/module_trailer.h"

#include <cstring>

namespace orvex::tools {

std::vector<u8> module_signature_trailer(const std::vector<u8> &pkcs7) {
  std::vector<u8> out(pkcs7);
  module_signature ms{};
  ms.id_type = module_sig_id_pkcs7;
  u32 n = static_cast<u32>(pkcs7.size());
  // Big-endian on any host: a 1000-byte signature (0x3E8) is stored as 00 00 03 E8.
  u8 be[4] = {static_cast<u8>(n >> 24), static_cast<u8>(n >> 16), static_cast<u8>(n >> 8),
              static_cast<u8>(n)};
  std::memcpy(&ms.sig_len, be, sizeof(be));
  const u8 *record = reinterpret_cast<const u8 *>(&ms);
  out.insert(out.end(), record, record + sizeof(ms));
  out.insert(out.end(), module_sig_magic, module_sig_magic + module_sig_magic_len);
  return out;
}

}  // namespace orvex::tools
