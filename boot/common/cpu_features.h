#pragma once
// The processor feature probe: run once on first demand, it keeps CPUID's
// capability words in one record and answers whether a capability bit is set.
#include "orvex/types.h"
#include "orvex/x86_cpuid.h"

namespace orvex {

inline constexpr u32 cpu_cap_word_count = 22;
inline constexpr u32 cpu_cap_bit_count = cpu_cap_word_count * 32;

// Capability n is bit n % 32 of word n / 32.
constexpr u32 cpu_feature_number(u32 word, u32 bit) { return word * 32 + bit; }

// Capability words the probe fills.
inline constexpr u32 cpu_word_leaf1_edx = 0;
inline constexpr u32 cpu_word_ext1_edx = 1;
inline constexpr u32 cpu_word_leaf1_ecx = 4;
inline constexpr u32 cpu_word_ext1_ecx = 6;
inline constexpr u32 cpu_word_leaf7_ecx = 16;

inline constexpr u32 cpu_feature_fpu = cpu_feature_number(cpu_word_leaf1_edx, cpuid_1_edx_fpu_bit);
inline constexpr u32 cpu_feature_tsc = cpu_feature_number(cpu_word_leaf1_edx, cpuid_1_edx_tsc_bit);
inline constexpr u32 cpu_feature_rdrand = cpu_feature_number(cpu_word_leaf1_ecx, cpuid_1_ecx_rdrand_bit);
static_assert(cpu_feature_tsc == 4 && cpu_feature_rdrand == 158);

struct cpu_feature_record {
  u32 cpu_level;   // CPUID 1 family field
  u32 cpu_family;  // the same value
  u32 cpu_model;   // model, with the extended model from family 6 on
  u32 cap_words[cpu_cap_word_count];
};

// The probe's results, in zeroed data: every road's first call finds them clear.
extern struct cpu_feature_record cpu_feature_record;
extern u32 cpu_vendor_id[3];  // CPUID 0 EBX, EDX, ECX: the vendor text
extern bool cpu_features_loaded;
// Forgets the probe: the next question probes again.
void cpu_features_reset();

void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);

// The highest physical address the processor decodes, from CPUID's address
// widths; without that leaf, the page tables' limit (52 bits).
u64 cpu_physical_address_limit();

// Fills the record on the first call; later calls return at once.
void cpu_features_probe();

// False for a number past the record (n >= cpu_cap_bit_count).
bool cpu_has_feature(u32 n);

}  // namespace orvex
