#include "boot/common/random.h"

#include "boot/common/cpu_features.h"
#include "boot/common/port_io.h"
#include "boot/lib/string.h"
#include "orvex/boot_params.h"
#include "orvex/build_banner.h"
#include "orvex/x86_insn.h"

namespace orvex {

// Version, compiler, linker and configuration of this build, made by the
// build (cmake/build_banner.cmake). Only its first 176 bytes matter to anything.
const char build_banner[] = ORVEX_BUILD_BANNER;
static_assert(sizeof(build_banner) == ORVEX_BUILD_BANNER_LENGTH + 1);
static_assert(sizeof(build_banner) > build_banner_hashed_bytes);

namespace {

constexpr u32 rdrand_attempts = 10;
constexpr u64 hash_multiplier = 0x5d60'08cb'f384'8dd3;

namespace i8254 {
constexpr u16 port_counter0 = 0x40;
constexpr u16 port_command = 0x43;
constexpr u8 read_back_counter0 = 0xC2;  // latch count and status of counter 0
constexpr u8 status_null_count = 0x40;   // count not yet loaded
// Without a timer the status never clears; enough tries for a real one.
constexpr u32 max_read_backs = 0x1'0000;
}  // namespace i8254

u64 ror(u64 value, unsigned bits) { return value >> bits | value << (64 - bits); }

u64 hash_words(u64 hash, const void *area, u32 size) {
  const u8 *bytes = static_cast<const u8 *>(area);
  for (u32 offset = 0; offset + sizeof(u64) <= size; offset += sizeof(u64)) {
    u64 word;
    memcpy(&word, bytes + offset, sizeof(word));
    hash = ror(hash, 7) ^ word;
  }
  return hash;
}

// The 8254's counter 0; 0 when there is no port access to read it with.
u64 i8254_read_count() {
  if (!port_io_ready())
    return 0;
  u8 low = 0;
  u8 high = 0;
  for (u32 tries = 0; tries < i8254::max_read_backs; ++tries) {
    port_io_ops.write_u8(i8254::read_back_counter0, i8254::port_command);
    const u8 status = port_io_ops.read_u8(i8254::port_counter0);
    low = port_io_ops.read_u8(i8254::port_counter0);
    high = port_io_ops.read_u8(i8254::port_counter0);
    if (!(status & i8254::status_null_count))
      break;
  }
  return static_cast<u64>(high) << 8 | low;
}

}  // namespace

u64 kaslr_get_random_long(const char *purpose) {
  (void)purpose;
  u64 hash = hash_words(0, build_banner, build_banner_hashed_bytes);
  if (boot_params_ptr != nullptr)
    hash = hash_words(hash, boot_params_ptr, sizeof(boot_params));

  bool got_random = false;
  if (cpu_has_feature(cpu_feature_rdrand)) {
    for (u32 i = 0; i < rdrand_attempts; ++i) {
      u64 value;
      if (rdrand(&value)) {
        hash ^= value;
        got_random = true;
        break;
      }
    }
  }
  const bool has_tsc = cpu_has_feature(cpu_feature_tsc);
  if (has_tsc)
    hash ^= rdtsc();
  if (!got_random && !has_tsc)
    hash ^= i8254_read_count();

  const unsigned __int128 product = static_cast<unsigned __int128>(hash) * hash_multiplier;
  return static_cast<u64>(product >> 64) + static_cast<u64>(product);
}

}  // namespace orvex
