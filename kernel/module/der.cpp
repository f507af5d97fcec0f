#include "kernel/module/der.h"

namespace orvex::kernel {
namespace {

constexpr u8 der_long_length = 0x80;
constexpr u8 der_tag_number_mask = 0x1F;
constexpr u32 der_max_length_bytes = 4;

}  // namespace

bool der_next(der_cursor *c, der_item *item) {
  if (c->left < 2)
    return false;
  const u8 *p = c->p;
  u8 tag = p[0];
  // Multi-byte tags never occur in what is read here.
  if ((tag & der_tag_number_mask) == der_tag_number_mask)
    return false;
  u64 header = 2;
  u64 length = p[1];
  if (length & der_long_length) {
    u32 bytes = p[1] & ~der_long_length;
    // Zero is the indefinite form, which DER forbids.
    if (bytes == 0 || bytes > der_max_length_bytes || c->left < 2 + u64{bytes})
      return false;
    length = 0;
    for (u32 i = 0; i < bytes; ++i)
      length = length << 8 | p[2 + i];
    // DER's minimal form: a long length is at least 0x80 and has no leading zero byte.
    if (length < der_long_length || p[2] == 0)
      return false;
    header += bytes;
  }
  if (length > c->left - header)
    return false;
  item->tag = tag;
  item->value = p + header;
  item->length = length;
  item->whole = p;
  item->whole_length = header + length;
  c->p += item->whole_length;
  c->left -= item->whole_length;
  return true;
}

bool der_expect(der_cursor *c, u8 tag, der_item *item) {
  der_cursor saved = *c;
  if (!der_next(c, item))
    return false;
  if (item->tag != tag) {
    *c = saved;
    return false;
  }
  return true;
}

bool der_optional(der_cursor *c, u8 tag, der_item *item) {
  if (c->left == 0 || c->p[0] != tag)
    return false;
  return der_expect(c, tag, item);
}

bool der_oid_is(const der_item &item, const u8 *oid, u64 length) {
  if (item.tag != der_oid || item.length != length)
    return false;
  for (u64 i = 0; i < length; ++i) {
    if (item.value[i] != oid[i])
      return false;
  }
  return true;
}

}  // namespace orvex::kernel
