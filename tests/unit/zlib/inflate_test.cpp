// The inflater as the image builds it (Z_SOLO, allocation through the caller's
// hooks, zmemcpy from our library), checked byte for byte against the host's
// libz on raw deflate streams of every block kind, fed whole and in pieces.
#include "reference_zlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using orvex::test::inflate_outcome;
using orvex::test::reference_deflate_raw;
using orvex::test::reference_inflate_raw;
using bytes = std::vector<uint8_t>;

constexpr int raw_window_bits = -15;
constexpr size_t window_size = 32 * 1024;

// A bump allocator standing in for the boot heap: frees are counted, not reused.
struct bump_arena {
  static constexpr size_t capacity = 64 * 1024;
  alignas(16) uint8_t memory[capacity];
  size_t limit = capacity;
  size_t used = 0;
  int live = 0;
};

voidpf arena_alloc(voidpf opaque, uInt items, uInt size) {
  auto *arena = static_cast<bump_arena *>(opaque);
  const size_t want = (static_cast<size_t>(items) * size + 15) & ~size_t{15};
  if (want > arena->limit - arena->used)
    return Z_NULL;
  void *p = arena->memory + arena->used;
  arena->used += want;
  arena->live++;
  return p;
}

void arena_free(voidpf opaque, voidpf) { static_cast<bump_arena *>(opaque)->live--; }

struct feed {
  const char *name;
  size_t in_chunk;   // bytes of input offered per call (0: all of it)
  size_t out_chunk;  // room for output per call
};

// A whole buffer runs the fast loop; 7/13-byte pieces force the careful one;
// both piecewise feeds make matches reach back into the window the inflater
// keeps between calls (copied there through zmemcpy).
constexpr feed feeds[] = {
    {"whole", 0, 512 * 1024},
    {"pieces 7/13", 7, 13},
    {"pieces 4096/1000", 4096, 1000},
};

inflate_outcome image_inflate_raw(const bytes &stream, const feed &how, bump_arena &arena) {
  z_stream s{};
  s.zalloc = arena_alloc;
  s.zfree = arena_free;
  s.opaque = &arena;
  inflate_outcome result{inflateInit2(&s, raw_window_bits), "", {}};
  if (result.status != Z_OK)
    return result;
  size_t in_pos = 0;
  bytes buffer(how.out_chunk);
  for (;;) {
    const size_t offered = how.in_chunk ? std::min(how.in_chunk, stream.size() - in_pos) : stream.size() - in_pos;
    s.next_in = const_cast<Bytef *>(stream.data()) + in_pos;
    s.avail_in = static_cast<uInt>(offered);
    s.next_out = buffer.data();
    s.avail_out = static_cast<uInt>(buffer.size());
    result.status = inflate(&s, Z_NO_FLUSH);
    in_pos += offered - s.avail_in;
    result.output.insert(result.output.end(), buffer.data(), s.next_out);
    if (result.status != Z_OK)
      break;
  }
  if (s.msg)
    result.message = s.msg;
  EXPECT_EQ(inflateEnd(&s), Z_OK);
  return result;
}

// --- inputs --------------------------------------------------------------------

uint64_t next_random(uint64_t &state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

bytes random_bytes(size_t n, uint64_t seed) {
  bytes out(n);
  for (uint8_t &b : out)
    b = static_cast<uint8_t>(next_random(seed) >> 24);
  return out;
}

// Words from a small vocabulary: many short and medium matches.
bytes text(size_t n, uint64_t seed) {
  static const char *const words[] = {"boot ", "image ", "kernel ", "payload ", "inflate ",
                                      "window ", "the ",  "of ",     "block\n",  "0x1000000 "};
  bytes out;
  while (out.size() < n) {
    const char *w = words[next_random(seed) % std::size(words)];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

bytes runs(size_t n, uint64_t seed) {
  bytes out;
  while (out.size() < n)
    out.insert(out.end(), 1 + next_random(seed) % 300, static_cast<uint8_t>(next_random(seed)));
  out.resize(n);
  return out;
}

// Random bytes repeated at a distance just inside what deflate can reach.
bytes far_repeat(size_t distance) {
  bytes block = random_bytes(distance, 99);
  bytes out = block;
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Writes deflate's bit order: fields from the least significant bit, Huffman
// codes from their most significant bit.
struct bit_writer {
  bytes out;
  uint32_t pending = 0;
  int count = 0;

  void bits(uint32_t value, int n) {
    for (int i = 0; i < n; i++) {
      pending |= ((value >> i) & 1u) << count;
      if (++count == 8)
        flush_byte();
    }
  }
  void code(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; i--)
      bits((value >> i) & 1u, 1);
  }
  void align() {
    if (count)
      flush_byte();
  }
  void flush_byte() {
    out.push_back(static_cast<uint8_t>(pending));
    pending = 0;
    count = 0;
  }
};

constexpr int block_stored = 0, block_fixed = 1, block_dynamic = 2;

void block_header(bit_writer &w, bool final, int type) {
  w.bits(final ? 1 : 0, 1);
  w.bits(static_cast<uint32_t>(type), 2);
}

void stored_block(bit_writer &w, bool final, const bytes &data, uint16_t nlen) {
  block_header(w, final, block_stored);
  w.align();
  const auto len = static_cast<uint16_t>(data.size());
  w.out.insert(w.out.end(), {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                             static_cast<uint8_t>(nlen), static_cast<uint8_t>(nlen >> 8)});
  w.out.insert(w.out.end(), data.begin(), data.end());
}

// Fixed-code symbols: 257 is length 3, 285 length 258, 256 the end of block;
// distance code 0 is distance 1, code 29 is 24577 plus 13 extra bits.
void fixed_length(bit_writer &w, int symbol) {
  if (symbol < 280)
    w.code(static_cast<uint32_t>(symbol - 256), 7);
  else
    w.code(static_cast<uint32_t>(0xc0 + symbol - 280), 8);
}

constexpr int symbol_end = 256, symbol_length3 = 257, symbol_length258 = 285;

// A stored block filling the window, then a match of 258 bytes from exactly
// 32 KiB back: the farthest reach a stream may have, which deflate itself
// never emits.
bytes max_distance_stream(bytes &expected) {
  const bytes first = random_bytes(window_size, 5);
  bit_writer w;
  stored_block(w, false, first, static_cast<uint16_t>(~window_size));
  block_header(w, true, block_fixed);
  fixed_length(w, symbol_length258);
  w.code(29, 5);
  w.bits(window_size - 24577, 13);
  fixed_length(w, symbol_end);
  w.align();
  expected = first;
  expected.insert(expected.end(), first.begin(), first.begin() + 258);
  return w.out;
}

bytes match_before_any_output() {
  bit_writer w;
  block_header(w, true, block_fixed);
  fixed_length(w, symbol_length3);
  w.code(0, 5);
  fixed_length(w, symbol_end);
  w.align();
  return w.out;
}

bytes stored_lengths_disagree() {
  bit_writer w;
  stored_block(w, true, bytes{1, 2, 3, 4, 5}, 5);
  return w.out;
}

int first_block_type(const bytes &stream) { return (stream.at(0) >> 1) & 3; }

void expect_same(const inflate_outcome &ours, const inflate_outcome &host, const std::string &what) {
  EXPECT_EQ(ours.status, host.status) << what;
  EXPECT_EQ(ours.message, host.message) << what;
  EXPECT_EQ(ours.output.size(), host.output.size()) << what;
  EXPECT_TRUE(ours.output == host.output) << what << ": output bytes differ";
}

// --- tests ---------------------------------------------------------------------

struct deflated_case {
  const char *name;
  bytes data;
  int level;
  int strategy;
  int block_type;  // of the first block, or -1 when the deflater may choose
};

std::vector<deflated_case> deflated_cases() {
  return {
      {"stored", text(70'000, 1), 0, Z_DEFAULT_STRATEGY, block_stored},
      {"fixed", text(20'000, 2), 6, Z_FIXED, block_fixed},
      {"dynamic", text(100'000, 3), 9, Z_DEFAULT_STRATEGY, block_dynamic},
      {"fast", text(50'000, 4), 1, Z_DEFAULT_STRATEGY, block_dynamic},
      {"huffman only", text(20'000, 5), 6, Z_HUFFMAN_ONLY, block_dynamic},
      {"runs", runs(60'000, 6), 6, Z_RLE, -1},
      {"incompressible", random_bytes(40'000, 7), 6, Z_DEFAULT_STRATEGY, -1},
      {"far match", far_repeat(32'500), 9, Z_DEFAULT_STRATEGY, -1},
      {"empty", {}, 6, Z_DEFAULT_STRATEGY, block_fixed},
  };
}

TEST(ZlibInflate, MatchesHostLibzOnDeflatedStreams) {
  bump_arena arena;
  for (const deflated_case &c : deflated_cases()) {
    const bytes stream = reference_deflate_raw(c.data, c.level, c.strategy);
    if (c.block_type >= 0) {
      EXPECT_EQ(first_block_type(stream), c.block_type) << c.name << ": the stream is not the kind meant";
    }
    const inflate_outcome host = reference_inflate_raw(stream);
    ASSERT_EQ(host.status, Z_STREAM_END) << c.name;
    ASSERT_TRUE(host.output == c.data) << c.name;
    for (const feed &how : feeds) {
      arena = bump_arena{};
      expect_same(image_inflate_raw(stream, how, arena), host, std::string(c.name) + ", " + how.name);
      EXPECT_EQ(arena.live, 0) << c.name << ", " << how.name << ": an allocation was not freed";
    }
  }
}

TEST(ZlibInflate, FarMatchIsReallyFar) {
  // Random bytes only compress by matching the copy 32,500 bytes back.
  const bytes data = far_repeat(32'500);
  EXPECT_LT(reference_deflate_raw(data, 9, Z_DEFAULT_STRATEGY).size(), data.size() * 6 / 10);
}

TEST(ZlibInflate, MatchFromExactlyOneWindowBack) {
  bytes expected;
  const bytes stream = max_distance_stream(expected);
  const inflate_outcome host = reference_inflate_raw(stream);
  ASSERT_EQ(host.status, Z_STREAM_END);
  ASSERT_TRUE(host.output == expected);
  bump_arena arena;
  for (const feed &how : feeds) {
    arena = bump_arena{};
    expect_same(image_inflate_raw(stream, how, arena), host, how.name);
  }
}

TEST(ZlibInflate, ReportsBrokenStreamsLikeHostLibz) {
  const bytes good = reference_deflate_raw(text(100'000, 3), 9, Z_DEFAULT_STRATEGY);
  bytes bad_type = good;
  bad_type[0] |= 3 << 1;  // block type 3 does not exist

  struct broken_case {
    const char *name;
    bytes stream;
    int status;
    const char *message;
  };
  const broken_case cases[] = {
      {"truncated by 5 bytes", bytes(good.begin(), good.end() - 5), Z_BUF_ERROR, ""},
      {"truncated in the middle", bytes(good.begin(), good.begin() + good.size() / 2), Z_BUF_ERROR, ""},
      {"only the first byte", bytes(good.begin(), good.begin() + 1), Z_BUF_ERROR, ""},
      {"nothing at all", {}, Z_BUF_ERROR, ""},
      {"reserved block type", bad_type, Z_DATA_ERROR, "invalid block type"},
      {"match before any output", match_before_any_output(), Z_DATA_ERROR, "invalid distance too far back"},
      {"stored lengths disagree", stored_lengths_disagree(), Z_DATA_ERROR, "invalid stored block lengths"},
  };
  bump_arena arena;
  for (const broken_case &c : cases) {
    const inflate_outcome host = reference_inflate_raw(c.stream);
    EXPECT_EQ(host.status, c.status) << c.name;
    EXPECT_EQ(host.message, c.message) << c.name;
    for (const feed &how : feeds) {
      arena = bump_arena{};
      expect_same(image_inflate_raw(c.stream, how, arena), host, std::string(c.name) + ", " + how.name);
      EXPECT_EQ(arena.live, 0) << c.name << ", " << how.name;
    }
  }
}

TEST(ZlibInflate, CorruptedBytesDecodeLikeHostLibz) {
  // Whatever a damaged byte turns the stream into (an error, a short stream,
  // different bytes), the two inflaters must agree on it.
  const bytes good = reference_deflate_raw(text(30'000, 8), 9, Z_DEFAULT_STRATEGY);
  bump_arena arena;
  int errors = 0;
  for (size_t at = 0; at < good.size(); at += 37) {
    bytes damaged = good;
    damaged[at] ^= 0x5a;
    const inflate_outcome host = reference_inflate_raw(damaged);
    errors += host.status != Z_STREAM_END;
    arena = bump_arena{};
    expect_same(image_inflate_raw(damaged, feeds[1], arena), host, "byte " + std::to_string(at));
  }
  EXPECT_GT(errors, 0) << "no damaged stream was rejected: the comparison saw no error path";
}

TEST(ZlibInflate, AllocationComesOnlyFromTheCallersHooks) {
  const bytes data = text(50'000, 9);
  const bytes stream = reference_deflate_raw(data, 6, Z_DEFAULT_STRATEGY);

  // Without hooks there is nothing to fall back on.
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, raw_window_bits), Z_STREAM_ERROR);

  struct limit_case {
    const char *name;
    size_t limit;
    int status;
  };
  const limit_case cases[] = {
      {"no room for the state", 1024, Z_MEM_ERROR},
      {"no room for the window", 16 * 1024, Z_MEM_ERROR},
      {"room for both", bump_arena::capacity, Z_STREAM_END},
  };
  bump_arena arena;
  for (const limit_case &c : cases) {
    arena = bump_arena{};
    arena.limit = c.limit;
    const inflate_outcome ours = image_inflate_raw(stream, feeds[2], arena);
    EXPECT_EQ(ours.status, c.status) << c.name;
    EXPECT_EQ(arena.live, 0) << c.name;
    if (c.status == Z_STREAM_END) {
      EXPECT_TRUE(ours.output == data) << c.name;
    }
  }
}

}  // namespace
