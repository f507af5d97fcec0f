// What placement and relocation add to inflation: unpack_kernel_payload
// against bare inflation of the same member into the same buffer, on a
// synthetic kernel-sized payload. Prints the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/common/boot_heap.h"
#include "boot/common/gzip_header.h"
#include "boot/common/unpack.h"
#include "tests/support/kernel_payload_builder.h"
#include "zlib.h"

namespace orvex {
namespace {

constexpr u64 segment_a_offset = 0x20'0000;
constexpr u64 segment_a_size = 0x300'0000;  // 48 MiB placed at 0
constexpr u64 segment_b_offset = 0x340'0000;
constexpr u64 segment_b_dest = 0x320'0000;
constexpr u64 segment_b_size = 0xc0'0000;   // 12 MiB
constexpr u64 file_size = segment_b_offset + segment_b_size;  // 64 MiB
constexpr u64 reloc_bound = segment_b_dest + segment_b_size;
constexpr u32 relocations_64 = 210'000;
constexpr u32 relocations_inverse = 14'000;
constexpr u32 relocations_32 = 96'000;
constexpr u64 delta = 0x2a0'0000;

struct synthetic_payload {
  test::bytes member;
  u32 output_size = 0;
};

// Bytes that compress roughly like a kernel (about 4:1): 16-byte pieces drawn
// from a small vocabulary, with some noise and some zero runs.
void fill(u8 *p, u64 n, u32 seed) {
  constexpr u32 piece = 16, vocabulary = 2048;
  static u8 words[vocabulary][piece];
  u32 x = seed;
  auto next = [&x] { return x = x * 1'103'515'245u + 12'345u, x >> 8; };
  for (auto &w : words)
    for (u8 &b : w) b = static_cast<u8>(next());
  for (u64 i = 0; i + piece <= n; i += piece) {
    u32 r = next();
    if (r % 32 < 3) {
      for (u32 j = 0; j < piece; ++j) p[i + j] = static_cast<u8>(next());
    } else if (r % 32 < 10) {
      std::memset(p + i, 0, piece);
    } else {
      std::memcpy(p + i, words[(r >> 4) % vocabulary], piece);
    }
  }
}

std::vector<u32> places(u32 count, u64 from, u64 to, u32 salt) {
  std::vector<u32> words;
  u64 step = (to - from) / count;
  for (u32 i = 0; i < count; ++i) {
    u64 offset = from + i * step + (i * 2654435761u + salt) % (step - 8);
    words.push_back(test::reloc_word(offset));
  }
  return words;
}

const synthetic_payload &payload() {
  static synthetic_payload p = [] {
    test::crafted_elf elf;
    elf.entry = kernel_link_phys + 0x1000;
    elf.phdrs = {
        {pt_load, pf_r | pf_x, segment_a_offset, kernel_link_virt, kernel_link_phys, segment_a_size,
         segment_a_size, load_segment_align},
        {pt_load, pf_r | pf_w, segment_b_offset, kernel_link_virt + segment_b_dest,
         kernel_link_phys + segment_b_dest, segment_b_size, segment_b_size, load_segment_align},
    };
    elf.file_size = file_size;
    test::bytes data = test::elf_file(elf);
    fill(data.data() + segment_a_offset, segment_a_size, 1);
    fill(data.data() + segment_b_offset, segment_b_size, 2);
    test::bytes trailer = test::reloc_trailer(places(relocations_64, 0, reloc_bound, 3),
                                              places(relocations_inverse, segment_b_dest, reloc_bound, 5),
                                              places(relocations_32, 0, segment_a_size, 7));
    data.insert(data.end(), trailer.begin(), trailer.end());
    synthetic_payload s;
    s.output_size = static_cast<u32>(data.size());
    s.member = test::gzip_member(data);
    return s;
  }();
  return p;
}

test::bytes &output_area() {
  static test::bytes area(payload().output_size, 0xA5);
  return area;
}

voidpf heap_alloc(voidpf, uInt items, uInt size) { return boot_heap_alloc(static_cast<s32>(items * size)); }
void heap_free(voidpf, voidpf p) { boot_heap_free(p); }
void no_error(const char *message) { std::fprintf(stderr, "unexpected: %s\n", message), std::abort(); }

void reset_heap() {
  boot_heap_start = boot_heap_end = boot_heap_cursor = 0;
  boot_heap_live_count = 0;
  boot_heap_set_bounds();
}

void BM_bare_inflate(benchmark::State &state) {
  const synthetic_payload &p = payload();
  test::bytes &out = output_area();
  u32 start = 0;
  gzip_parse_header(p.member.data(), static_cast<u32>(p.member.size()), &start);
  for (auto _ : state) {
    reset_heap();
    z_stream s{};
    s.zalloc = heap_alloc;
    s.zfree = heap_free;
    inflateInit2(&s, -15);
    s.next_in = const_cast<Bytef *>(p.member.data() + start);
    s.avail_in = static_cast<uInt>(p.member.size() - start);
    s.next_out = out.data();
    s.avail_out = p.output_size;
    int result;
    while ((result = inflate(&s, Z_NO_FLUSH)) == Z_OK) {
    }
    if (result != Z_STREAM_END) no_error("inflate");
    inflateEnd(&s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p.output_size);
}

void unpack_loop(benchmark::State &state, u64 virt_addr) {
  const synthetic_payload &p = payload();
  test::bytes &out = output_area();
  kernel_payload_desc desc{p.member.data(), static_cast<u32>(p.member.size()), p.output_size, reloc_bound};
  for (auto _ : state) {
    reset_heap();
    u64 entry = unpack_kernel_payload(desc, reinterpret_cast<u64>(out.data()), virt_addr, no_error, no_error);
    benchmark::DoNotOptimize(entry);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p.output_size);
}

// Medians of several repetitions: other work on the machine skews single runs.
void BM_unpack_kernel_payload(benchmark::State &state) { unpack_loop(state, kernel_link_phys + delta); }
// The same without relocation (delta 0): splits the cost of placement from that of relocation.
void BM_unpack_placement_only(benchmark::State &state) { unpack_loop(state, kernel_link_phys); }

BENCHMARK(BM_unpack_placement_only)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_unpack_kernel_payload)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_bare_inflate)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps each run's time per iteration so that main can print the ratio.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.aggregate_name == "median") seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace orvex

int main(int argc, char **argv) {
  // Interleaved repetitions: whichever benchmark runs first otherwise pays
  // for the machine settling (page faults, frequency).
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  const auto &p = orvex::payload();
  orvex::output_area();  // touched once here, so that neither benchmark pays the first page faults
  std::printf("synthetic payload: %u bytes inflated, %zu bytes compressed, %u relocations\n", p.output_size,
              p.member.size(), orvex::relocations_64 + orvex::relocations_inverse + orvex::relocations_32);
  orvex::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double bare = reporter.seconds["BM_bare_inflate"];
  double full = reporter.seconds["BM_unpack_kernel_payload"];
  if (bare > 0 && full > 0) {
    std::printf("ratio unpack_kernel_payload / bare inflation: %.4f (placement and relocation add %.2f%%)\n",
                full / bare, (full / bare - 1) * 100);
  }
  benchmark::Shutdown();
  return 0;
}
