/*
 * Runs gzip_parse_header over short byte strings and checks its status and, on success, the offset
 * at which the compressed data starts. A header is ten fixed bytes, followed by a zero-terminated
 * name if flag 8 is set. Input that is too short or has wrong leading bytes is not_gzip, while a
 * name without its end is a header_error.
 */
#include "boot/common/gzip_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvex {
namespace {

// The offset counts only in rows with status ok; the 0 in the failing rows is never compared.
struct header_case {
  const char *name;
  std::vector<u8> bytes;
  gzip_header_status status;
  u32 offset;
};

class GzipHeader : public ::testing::TestWithParam<header_case> {};

TEST_P(GzipHeader, Parses) {
  const header_case &c = GetParam();
  // Seeded with a value no row expects, so a parser that reports ok without storing an offset
  // fails.
  u32 offset = 0xdead;
  EXPECT_EQ(gzip_parse_header(c.bytes.data(), static_cast<u32>(c.bytes.size()), &offset), c.status);
  if (c.status == gzip_header_status::ok) {
    EXPECT_EQ(offset, c.offset);
  }
}

using S = gzip_header_status;
// The name "kp" and its zero move the offset from 10 to 13, and an empty name moves it to 11.
// Flags 0x16 are 2, 4 and 16 without 8, so the offset stays 10. The empty row may pass a null
// pointer, so the size has to be checked before any byte is read.
INSTANTIATE_TEST_SUITE_P(
    Table, GzipHeader,
    ::testing::Values(
        header_case{"plain", {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3, 0xAA}, S::ok, 10},
        header_case{"exactly_ten_bytes", {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3}, S::ok, 10},
        header_case{"nine_bytes", {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2}, S::not_gzip, 0},
        header_case{"empty", {}, S::not_gzip, 0},
        header_case{"bad_id1", {0x1E, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3}, S::not_gzip, 0},
        header_case{"bad_id2", {0x1F, 0x8C, 8, 0, 0, 0, 0, 0, 2, 3}, S::not_gzip, 0},
        header_case{"not_deflate", {0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 2, 3}, S::not_gzip, 0},
        header_case{"mtime_xfl_os_ignored", {0x1F, 0x8B, 8, 0, 1, 2, 3, 4, 0xFF, 0xFF}, S::ok, 10},
        header_case{"fname", {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 2, 3, 'k', 'p', 0, 0xAA}, S::ok, 13},
        header_case{"fname_empty", {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 2, 3, 0}, S::ok, 11},
        header_case{"fname_to_the_end", {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 2, 3, 'k', 'p'}, S::header_error, 0},
        header_case{"fname_nothing_after_header", {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 2, 3}, S::header_error, 0},
        // Only FNAME is honoured: FEXTRA, FCOMMENT and FHCRC are not skipped.
        header_case{"other_flags_not_honoured", {0x1F, 0x8B, 8, 0x16, 0, 0, 0, 0, 2, 3, 5, 0}, S::ok, 10}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvex
