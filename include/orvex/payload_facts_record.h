#pragma once
// The record of the kernel proper's measured payload facts that the image
// carries in its read-only data, so that a tool can read from the file what
// the image was built with. It names each fact, so a reader needs no layout
// beyond this header's: the magic, the count, then `count` entries.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

inline constexpr char payload_facts_magic[8] = {'O', 'r', 'v', 'x', 'F', 'a', 'c', 't'};
inline constexpr u32 payload_fact_name_size = 32;

struct payload_fact {
  char name[payload_fact_name_size];  // NUL-padded
  u64 value;
};
static_assert(sizeof(payload_fact) == 40);

struct payload_facts_header {
  char magic[8];
  u32 count;
  u32 entry_size;  // sizeof(payload_fact)
};
static_assert(sizeof(payload_facts_header) == 16);

template <size_t N>
struct payload_facts_record {
  payload_facts_header header;
  payload_fact facts[N];
};

template <size_t Length>
constexpr payload_fact make_payload_fact(const char (&name)[Length], u64 value) {
  static_assert(Length <= payload_fact_name_size, "a fact's name does not fit its entry");
  payload_fact fact{};
  for (size_t i = 0; i < Length; ++i) fact.name[i] = name[i];
  fact.value = value;
  return fact;
}

}  // namespace orvex
