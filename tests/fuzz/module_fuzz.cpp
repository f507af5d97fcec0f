// Module files from outside: the DER reader, the SignedData and certificate
// readers, the signature trailer and the ELF checks, on arbitrary bytes.
#include <cstring>
#include <vector>

#include "kernel/module/der.h"
#include "kernel/module/module_load_info.h"
#include "kernel/module/module_sig.h"
#include "kernel/module/pkcs7.h"

using namespace orvex;
using namespace orvex::kernel;

namespace {

void quiet(void *, const char *) {}
const module_env_ops env = {nullptr, nullptr, nullptr, nullptr, nullptr, quiet, nullptr};

// Every item at every depth, walked without recursion.
void walk_der(const u8 *data, size_t size) {
  constexpr int max_depth = 32;
  der_cursor stack[max_depth];
  int depth = 0;
  stack[0] = der_open(data, size);
  while (depth >= 0) {
    der_item item;
    if (!der_next(&stack[depth], &item)) {
      --depth;
      continue;
    }
    if ((item.tag & 0x20) && depth + 1 < max_depth)
      stack[++depth] = der_open_item(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  // A private, aligned copy: the ELF checks read records in place.
  std::vector<u64> aligned(size / 8 + 1);
  std::memcpy(aligned.data(), data, size);
  const u8 *bytes = reinterpret_cast<const u8 *>(aligned.data());

  walk_der(bytes, size);
  pkcs7_signer signer;
  pkcs7_parse_signed_data(bytes, size, &signer);
  module_key key;
  if (x509_parse_rsa_key(bytes, size, &key) == 0)
    pkcs7_signer_matches(signer, key);

  module_sig_parts parts;
  u64 length = size;
  if (module_sig_split(bytes, size, &env, &parts) == 0)
    length = parts.signed_length;

  load_info info{};
  info.file = bytes;
  info.length = length;
  if (module_elf_check(&env, &info) == 0) {
    module_get_modinfo(&info, "vermagic");
    module_get_modinfo(&info, "name");
  }
  return 0;
}
