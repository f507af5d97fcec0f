#pragma once
// The operand of LGDT and LIDT: a table's limit and linear address.
#include <stddef.h>

#include "orvex/types.h"

namespace orvex {

struct __attribute__((packed)) desc_ptr {
  u16 size;
  u64 address;
};
static_assert(sizeof(desc_ptr) == 10);
static_assert(offsetof(desc_ptr, address) == 2);

}  // namespace orvex
