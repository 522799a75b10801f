// Validation speed: the four sums and the partition walk over a pack (read
// from the file given first on the command line) against a plain 32-bit XOR
// loop over the same buffer, measured in the same run.
//
//   bench_validation PACK [benchmark options]   the times (Google Benchmark)
//   valgrind --tool=callgrind --collect-atstart=no bench_validation PACK --counted
//       one pass of each, counted by callgrind: dumps "xor" and "validation"
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "rompack/format.h"
#include "rompack/validation.h"
#include "support/rl_log.h"

namespace {

std::vector<std::uint8_t> g_pack;

// The baseline: every whole 32-bit word of the buffer, XORed once.
std::uint32_t plain_xor() {
    const std::size_t words = g_pack.size() / 4;
    const std::uint8_t *p = g_pack.data();
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        sum ^= w;
    }
    return sum;
}

void BM_PlainXor(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(plain_xor());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_pack.size()));
}

// Header sum, ROM sum, and per partition its header sum and payload sum, with
// the descrambling and the magic and count checks around them.
void BM_Validation(benchmark::State &state) {
    Rom_Header header;
    Partition_Header parts[ROM_MAX_PARTITIONS];
    for (auto _ : state) {
        const std::int32_t rc = rompack_check_bytes(g_pack, &header, parts);
        if (rc != 0) {
            state.SkipWithError("the pack does not validate");
            break;
        }
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_pack.size()));
}

BENCHMARK(BM_PlainXor)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Validation)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// One pass of each under callgrind, each its own dump; 0, or 2 when the pack
// does not validate.
int counted() {
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    benchmark::DoNotOptimize(plain_xor());
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("xor");
    Rom_Header header;
    Partition_Header parts[ROM_MAX_PARTITIONS];
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const std::int32_t rc = rompack_check_bytes(g_pack, &header, parts);
    benchmark::DoNotOptimize(parts);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("validation");
    if (rc != 0) {
        std::fprintf(stderr, "bench_validation: the pack does not validate\n");
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: bench_validation PACK [benchmark options]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    g_pack.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "bench_validation: %s: cannot read the pack\n", argv[1]);
        return 2;
    }
    // The reader's debug lines are not part of the figure.
    rl_log_reset_level(-1);
    if (argc == 3 && std::strcmp(argv[2], "--counted") == 0) {
        return counted();
    }
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
