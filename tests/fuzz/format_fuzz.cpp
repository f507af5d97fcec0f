// Fuzzes the formatter with format strings from the input. Input layout: the
// buffer size, a count of UTF-16 units, those units, then the format. Every
// argument slot holds the same pointer: a UTF-16 string that ends right at an
// inaccessible page (so a read past its terminator faults), reads as the byte
// string "A", and sits at an address whose low byte is '@', so that only the
// wide conversions produce non-ASCII output from an ASCII format.
// Checked: nothing stored past size or past the terminator, the terminator at
// min(count, size - 1), the count independent of size, and a short output that
// is a prefix of the long one, cut only between whole characters.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "boot/lib/vsnprintf.h"

namespace {

#define CHECK(condition)  \
  do {                    \
    if (!(condition))     \
      std::abort();       \
  } while (0)

constexpr size_t max_pattern_units = 15;
constexpr size_t text_units = 96;  // 192 bytes before a page end: address low byte 0x40
constexpr size_t max_size = 96;
constexpr size_t reference_size = 4096;
constexpr int arg_slots = 24;  // every '%' and every '*' takes at most one
constexpr unsigned char fill_byte = 0xa5;

uint16_t *guarded_text() {
  static uint16_t *text = [] {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(p != MAP_FAILED);
    unsigned char *guard = static_cast<unsigned char *>(p) + page;
    CHECK(mprotect(guard, page, PROT_NONE) == 0);
    return reinterpret_cast<uint16_t *>(guard) - text_units;
  }();
  return text;
}

int format(char *buf, size_t size, const char *fmt, const void *p) {
#define P4 p, p, p, p
  return orvex::boot_snprintf(buf, size, fmt, P4, P4, P4, P4, P4, P4);
#undef P4
}

// Cuts the format where it could ask for more arguments than there are slots.
std::string bounded_format(const uint8_t *data, size_t size) {
  std::string fmt;
  int demand = 0;
  for (size_t i = 0; i < size && data[i] != 0; ++i) {
    if (data[i] == '%' || data[i] == '*')
      if (++demand > arg_slots)
        break;
    fmt += static_cast<char>(data[i]);
  }
  return fmt;
}

bool is_ascii(const std::string &s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xf0)
    return 4;
  if (lead >= 0xe0)
    return 3;
  return 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  size_t out_size = data[0] % (max_size + 1);
  size_t pattern = data[1] % (max_pattern_units + 1);
  data += 2;
  size -= 2;
  if (size < 2 * pattern)
    return 0;

  // 'A' as a byte string; after it the input's units repeated; 0 at the page end.
  uint16_t *text = guarded_text();
  text[0] = 'A';
  for (size_t i = 1; i + 1 < text_units; ++i) {
    uint16_t unit = 'B';
    if (pattern)
      std::memcpy(&unit, data + 2 * ((i - 1) % pattern), 2);
    text[i] = unit;
  }
  text[text_units - 1] = 0;
  data += 2 * pattern;
  size -= 2 * pattern;
  std::string fmt = bounded_format(data, size);

  std::unique_ptr<char[]> reference(new char[reference_size]);
  int full = format(reference.get(), reference_size, fmt.c_str(), text);
  CHECK(full >= 0);
  bool complete = static_cast<size_t>(full) < reference_size;

  // Exactly sized: a store past size is an ASan report.
  std::unique_ptr<char[]> out(new char[out_size ? out_size : 1]);
  std::memset(out.get(), fill_byte, out_size ? out_size : 1);
  int count = format(out.get(), out_size, fmt.c_str(), text);
  CHECK(count == full);
  if (out_size == 0) {
    CHECK(static_cast<unsigned char>(out[0]) == fill_byte);
    return 0;
  }

  size_t end = static_cast<size_t>(count) < out_size - 1 ? static_cast<size_t>(count) : out_size - 1;
  CHECK(out[end] == 0);
  for (size_t i = end + 1; i < out_size; ++i)
    CHECK(static_cast<unsigned char>(out[i]) == fill_byte);

  size_t kept = strnlen(out.get(), out_size);
  CHECK(kept <= end);
  CHECK(std::memcmp(out.get(), reference.get(), kept) == 0);

  // With an ASCII format every non-ASCII byte is part of a whole UTF-8
  // character from a wide conversion: the kept text must end on a character
  // boundary, and end early only at a NUL character or at a character that
  // did not fit with room for the terminator.
  if (complete && kept < static_cast<size_t>(full) && is_ascii(fmt)) {
    unsigned char at = static_cast<unsigned char>(reference[kept]);
    CHECK((at & 0xc0) != 0x80);
    if (kept < out_size - 1)
      CHECK(at == 0 || (at >= 0xc0 && kept + utf8_sequence_length(at) >= out_size));
  }
  return 0;
}
