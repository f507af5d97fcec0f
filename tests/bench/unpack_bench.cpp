// What placement and relocation add to inflation: unpack_kernel_payload
// against bare inflation of the same member into the same buffer, on a
// kernel-sized payload of real machine code (real_code_payload.cpp). Prints
// the ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "boot/common/boot_heap.h"
#include "boot/common/gzip_header.h"
#include "boot/common/unpack.h"
#include "real_code_payload.h"
#include "tests/support/kernel_payload_builder.h"
#include "zlib.h"

namespace orvex {
namespace {

using namespace bench;

// Any base other than the link one makes every list run; this one keeps the
// kernel proper in the top 2 GiB.
constexpr u64 delta = 0x2a0'0000;

struct kernel_sized_payload {
  test::bytes member;
  u32 output_size = 0;
};

const kernel_sized_payload &payload() {
  static kernel_sized_payload p = [] {
    kernel_sized_payload k;
    std::ifstream in(REAL_CODE_PAYLOAD_FILE, std::ios::binary);
    k.member.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (k.member.size() != real_payload_input_size) {
      std::fprintf(stderr, "%s: %zu bytes, built as %u\n", REAL_CODE_PAYLOAD_FILE, k.member.size(),
                   real_payload_input_size);
      std::abort();
    }
    k.output_size = real_payload_output_size;
    return k;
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
  boot_heap_reset();
  boot_heap_set_bounds();
}

void BM_bare_inflate(benchmark::State &state) {
  const kernel_sized_payload &p = payload();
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
  const kernel_sized_payload &p = payload();
  test::bytes &out = output_area();
  kernel_payload_desc desc{p.member.data(), static_cast<u32>(p.member.size()), p.output_size, real_payload_reloc_bound};
  for (auto _ : state) {
    reset_heap();
    u64 entry = unpack_kernel_payload(desc, reinterpret_cast<u64>(out.data()), virt_addr, no_error, no_error);
    benchmark::DoNotOptimize(entry);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p.output_size);
}

void BM_unpack_kernel_payload(benchmark::State &state) { unpack_loop(state, kernel_link_phys + delta); }
// The same without relocation (delta 0): splits the cost of placement from that of relocation.
void BM_unpack_placement_only(benchmark::State &state) { unpack_loop(state, kernel_link_phys); }

// Many short repetitions, interleaved at random between the benchmarks, so
// that changes in the load of a shared machine fall on all three alike. The
// medians, and the fastest repetitions: other work on the machine only ever
// adds time (memory bandwidth above all).
double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
void repeated(benchmark::internal::Benchmark *b) {
  b->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(31)->ReportAggregatesOnly(true);
  b->ComputeStatistics("min", fastest);
}
BENCHMARK(BM_unpack_placement_only)->Apply(repeated);
BENCHMARK(BM_unpack_kernel_payload)->Apply(repeated);
BENCHMARK(BM_bare_inflate)->Apply(repeated);

// Keeps each benchmark's median and fastest processor time (not wall time:
// on a busy machine the process also waits for a processor) so that main can
// print the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median, min;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.aggregate_name == "median") median[run.run_name.function_name] = run.GetAdjustedCPUTime();
      if (run.aggregate_name == "min") min[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_ratio(const char *which, std::map<std::string, double> &times) {
  double bare = times["BM_bare_inflate"];
  double full = times["BM_unpack_kernel_payload"];
  double placed = times["BM_unpack_placement_only"];
  if (bare > 0 && full > 0 && placed > 0) {
    std::printf("ratio unpack_kernel_payload / bare inflation (%s): %.4f (placement adds %.2f%%, relocation %.2f%%)\n",
                which, full / bare, (placed / bare - 1) * 100, (full - placed) / bare * 100);
  }
}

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
  using namespace orvex::bench;
  std::printf("payload: %u bytes inflated, %zu compressed (ratio %.2f); segments text %#llx, rodata %#llx, "
              "data %#llx, bss %#llx; relocations 64-bit %u, inverse %u, 32-bit %u\n",
              p.output_size, p.member.size(), double(p.output_size) / double(p.member.size()),
              static_cast<unsigned long long>(real_payload_text_size),
              static_cast<unsigned long long>(real_payload_rodata_size),
              static_cast<unsigned long long>(real_payload_data_size),
              static_cast<unsigned long long>(real_payload_bss_size), real_payload_relocs_64,
              real_payload_relocs_inverse, real_payload_relocs_32);
  orvex::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  orvex::print_ratio("medians", reporter.median);
  orvex::print_ratio("fastest runs", reporter.min);
  benchmark::Shutdown();
  return 0;
}
