// modsign MODULE SIGNATURE OUTPUT: writes MODULE followed by the DER PKCS#7
// SIGNATURE (made over MODULE by openssl cms) and the signature trailer.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/modsign/module_trailer.h"

namespace {

bool read_file(const char *path, std::vector<orvex::u8> *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: modsign MODULE SIGNATURE OUTPUT\n");
    return 2;
  }
  std::vector<orvex::u8> module, signature;
  // An empty signature is refused with the same message as an unreadable file, while an empty
  // module is accepted.
  if (!read_file(argv[1], &module) || !read_file(argv[2], &signature) || signature.empty()) {
    std::fprintf(stderr, "modsign: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  // The returned bytes already begin with the signature itself, so it must not be appended
  // separately.
  std::vector<orvex::u8> trailer = orvex::tools::module_signature_trailer(signature);
  module.insert(module.end(), trailer.begin(), trailer.end());
  // Both inputs are fully in memory and closed by now, so OUTPUT may be the same path as MODULE.
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(module.data()),
            static_cast<std::streamsize>(module.size()));
  if (!out) {
    std::fprintf(stderr, "modsign: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
