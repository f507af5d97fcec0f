#pragma once
// A bounded reader for DER, enough for the module signature's SignedData and
// the trusted certificate: definite lengths of at most four bytes, one-byte
// tags, every item inside the bytes it was read from. No recursion: callers
// walk nested items by opening a cursor on an item's value.
#include "orvex/types.h"

namespace orvex::kernel {

inline constexpr u8 der_integer = 0x02;
inline constexpr u8 der_bit_string = 0x03;
inline constexpr u8 der_octet_string = 0x04;
inline constexpr u8 der_null = 0x05;
inline constexpr u8 der_oid = 0x06;
inline constexpr u8 der_sequence = 0x30;
inline constexpr u8 der_set = 0x31;
// Context-specific tags [n], constructed or primitive.
constexpr u8 der_context_constructed(u8 n) { return static_cast<u8>(0xA0 | n); }
constexpr u8 der_context_primitive(u8 n) { return static_cast<u8>(0x80 | n); }

struct der_cursor {
  const u8 *p;
  u64 left;
};

struct der_item {
  u8 tag;
  const u8 *value;  // the contents
  u64 length;
  const u8 *whole;  // tag, length and contents
  u64 whole_length;
};

inline der_cursor der_open(const u8 *p, u64 length) { return der_cursor{p, length}; }
inline der_cursor der_open_item(const der_item &item) {
  return der_cursor{item.value, item.length};
}
inline bool der_at_end(const der_cursor &c) { return c.left == 0; }

// Reads the next item; false on malformed or truncated input (the cursor is
// then left where it was).
bool der_next(der_cursor *c, der_item *item);
// Reads the next item and requires its tag.
bool der_expect(der_cursor *c, u8 tag, der_item *item);
// Reads the next item when it carries the tag; false (cursor unmoved) otherwise.
bool der_optional(der_cursor *c, u8 tag, der_item *item);
// The item is the object identifier whose contents are oid[0..length).
bool der_oid_is(const der_item &item, const u8 *oid, u64 length);
template <u64 N>
bool der_oid_is(const der_item &item, const u8 (&oid)[N]) {
  return der_oid_is(item, oid, N);
}

}  // namespace orvex::kernel
