/*
 * Fills a symbol table from export_manifest so the module loader can resolve imports against
 * functions and data in the test program. host_exports rewrites the same static arrays on each
 * call, so a table returned earlier changes with the next one. Calls to the printk entry add to
 * printed, which grows until a caller clears it.
 */
#include "tests/unit/module/module_host_exports.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "orvex/kernel_exports_manifest.h"

namespace orvex::test {

std::vector<std::string> printed;

namespace {

constexpr size_t manifest_size = sizeof(export_manifest) / sizeof(export_manifest[0]);

extern "C" int host_printk(const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut, while n still counts the full length.
  int n = std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  std::string s(text);
  if (!s.empty() && s.back() == '\n')
    s.pop_back();
  printed.push_back(s);
  return n;
}

extern "C" void host_other_export() {}
u64 host_this_cpu_off;

u64 value_of(const char *name) {
  if (std::strcmp(name, "printk") == 0)
    return reinterpret_cast<u64>(&host_printk);
  if (std::strcmp(name, "param_ops_int") == 0)
    return reinterpret_cast<u64>(&kernel::param_ops_int);
  if (std::strcmp(name, "this_cpu_off") == 0)
    return reinterpret_cast<u64>(&host_this_cpu_off);
  return reinterpret_cast<u64>(&host_other_export);
}

// Static storage: the offsets are 32 bits, so the table lives in the test
// program beside the values it points at.
kernel_symbol table[manifest_size];
s32 crcs[manifest_size];
char strings[4096];

// Offsets count from the field's own address: field 0x1000 and target 0xff0 give -16. The target
// must lie within 2 GiB.
s32 offset_to(const void *field, u64 target) {
  return static_cast<s32>(static_cast<s64>(target - reinterpret_cast<u64>(field)));
}

}  // namespace

kernel::export_table host_exports(const std::set<std::string> &omit,
                                  const std::set<std::string> &bad_crc) {
  u32 count = 0;
  size_t used = 1;  // strings[0] is the shared empty namespace
  strings[0] = 0;
  for (const export_manifest_entry &e : export_manifest) {
    if (omit.count(e.name))
      continue;
    size_t n = std::strlen(e.name) + 1;
    std::memcpy(strings + used, e.name, n);
    kernel_symbol &sym = table[count];
    sym.value_offset = offset_to(&sym.value_offset, value_of(e.name));
    sym.name_offset = offset_to(&sym.name_offset, reinterpret_cast<u64>(strings + used));
    sym.namespace_offset = offset_to(&sym.namespace_offset, reinterpret_cast<u64>(strings));
    // Inverting all bits guarantees a mismatch; the checksum shares its symbol's index.
    crcs[count] = static_cast<s32>(bad_crc.count(e.name) ? ~e.crc : e.crc);
    used += n;
    ++count;
  }
  return kernel::export_table{table, count, crcs};
}

}  // namespace orvex::test
