// Signature check speed: the pack given first on the command line is signed
// here with a fixed test key, then its signature check (the header checks and
// the verification: one SHA-512 pass over the signed bytes and one Ed25519
// check) is measured beside the byte-level validation (the sums and the
// partition walk) and beside a plain SHA-512 of the same buffer, in one run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "rompack/signature.h"
#include "rompack/validation.h"
#include "signer.h"
#include "support/rl_log.h"

namespace {

std::vector<std::uint8_t> g_pack;  // signed
SignaturePublicKey g_key{};

void BM_Sums(benchmark::State &state) {
    Rom_Header header;
    Partition_Header parts[ROM_MAX_PARTITIONS];
    for (auto _ : state) {
        if (rompack_check_bytes(g_pack, &header, parts) != UPD_MSG_OK) {
            state.SkipWithError("the pack does not validate");
            break;
        }
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_pack.size()));
}

void BM_SignatureCheck(benchmark::State &state) {
    Rom_Header header;
    for (auto _ : state) {
        if (rompack_check_header(g_pack, &header) != UPD_MSG_OK ||
            signature_verify(g_pack, header, std::span(&g_key, 1)).status !=
                SignatureStatus::valid) {
            state.SkipWithError("the signature does not verify");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_pack.size()));
}

void BM_Sha512(benchmark::State &state) {
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
    for (auto _ : state) {
        crypto_hash_sha512(digest.data(), g_pack.data(), g_pack.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_pack.size()));
}

BENCHMARK(BM_Sums)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SignatureCheck)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha512)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: bench_signature PACK [benchmark options]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> plain{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    rl_log_reset_level(-1);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const rompack::SigningKey key = rompack::signing_key_from_seed(seed);
    try {
        g_pack = rompack::sign_pack(plain, key);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_signature: %s: %s\n", argv[1], e.what());
        return 2;
    }
    g_key = key.public_key;
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
