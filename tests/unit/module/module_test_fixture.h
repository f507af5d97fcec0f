#pragma once
// Shared by the module tests: the suite's modules as bytes, the two keys
// (one trusted, one the kernel does not know), and one load through the
// host environment with every message recorded.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/module/module_loader.h"
#include "kernel/module/pkcs7.h"
#include "tests/support/elf_module_editor.h"
#include "tests/support/module_signer.h"
#include "tests/support/module_test_env.h"
#include "tests/unit/module/module_host_exports.h"

namespace orvex::test {

struct load_outcome {
  int rc;
  std::vector<std::string> messages;
  std::vector<std::string> printed;  // by the module, through printk
  kernel::module_load_result result;
};

struct load_setup {
  std::string args;
  u32 flags = 0;
  bool enforce = false;
  bool other_key_on_platform = false;
  // The host export table is rebuilt for each load: without these names,
  // and with these checksums flipped.
  std::set<std::string> omit;
  std::set<std::string> bad_crc;
};

class module_keys {
 public:
  static module_keys &get();
  openssl_keys trusted{2048, "Orvex trusted module key"};
  openssl_keys other{2048, "Orvex unknown module key"};
  std::vector<u8> trusted_der = trusted.certificate_der();
  std::vector<u8> other_der = other.certificate_der();
  kernel::module_key trusted_key{};
  kernel::module_key other_key{};

 private:
  module_keys();
};

inline std::vector<u8> probe_file() { return read_file_bytes(PROBE_MODULE_FILE); }
inline std::vector<u8> exporter_file() { return read_file_bytes(EXPORTER_MODULE_FILE); }

// Loads, then (when the load succeeded) unloads again, so exit runs too.
load_outcome load_once(const std::vector<u8> &file, const load_setup &setup);

}  // namespace orvex::test
