#pragma once
// The processor check: a 64-bit processor with every required capability,
// after switching hidden ones on for the vendors that hide them.
#include "orvex/types.h"

namespace orvex {

inline constexpr u32 cpu_word_count = 22;
inline constexpr int cpu_required_level = 64;

struct cpu_feature_record {
  u32 cpu_level;
  u32 cpu_family;
  u32 cpu_model;
  u32 cap_words[cpu_word_count];
  u32 cpu_vendor_id[3];
  u8 cpu_features_loaded;
};

extern cpu_feature_record setup_cpu;
extern u32 cpu_missing_words[cpu_word_count];
extern const u32 cpu_required_words[cpu_word_count];

bool eflags_bit_sticks(u32 mask);
void cpu_features_collect();
u32 cpu_features_missing();
int cpu_level_evaluate(int *level, int *required_level, u32 **missing);
// The list of missing features, by name where one is known, else word:bit.
void cpu_missing_print(const u32 *missing);
int cpu_fitness_report();

}  // namespace orvex
