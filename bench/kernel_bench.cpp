// Nanoseconds per output pixel of one row of the 32000 plate, full and in 1/4
// mode: the reference definition, each row kernel this processor runs, and a
// vectorised sine. For the kernels also the shares of the computed pixels that
// left the single-precision estimate (closer_share) and that went on to the
// reference (reference_share); factor_max is the largest factor, whose plate
// lies near level 128 throughout and leaves the estimate most often.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "plate_rows.h"
#include "raster.h"
#include "row_kernel.h"
#include "vector_sine.h"

namespace {

using vorlane::condition;

condition plate(bool quarter, std::int32_t factor = 1) {
    condition answers;
    answers.image_size = 32000;
    answers.factor = factor;
    answers.quarter_mode = quarter;
    return vorlane::derive_work_plate(answers);
}

// The row after r: a stride coprime with the number of rows, so that a few
// thousand rows sample the whole plate evenly.
std::int32_t next_row(std::int32_t r, std::int32_t rows) { return (r + 9973) % rows; }

void count_pixels(benchmark::State& state, const condition& cond) {
    state.counters["ns_per_pixel"] =
        benchmark::Counter(static_cast<double>(cond.image_size),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void reference(benchmark::State& state, bool quarter) {
    const condition cond = plate(quarter);
    const vorlane::region area = vorlane::output_region(cond);
    std::vector<unsigned char> row(static_cast<std::size_t>(cond.image_size));
    std::int32_t r = 0;
    for (auto _ : state) {
        for (std::int32_t c = area.first_column; c < area.end_column; ++c) {
            row[static_cast<std::size_t>(c - area.first_column)] =
                static_cast<unsigned char>(vorlane::level_at(cond, r, c));
        }
        benchmark::DoNotOptimize(row.data());
        r = next_row(r, area.end_row);
    }
    count_pixels(state, cond);
}

void kernel(benchmark::State& state, const vorlane::row_kernel* k, bool quarter, std::int32_t factor) {
    const condition cond = plate(quarter, factor);
    const vorlane::plate_rows rows(cond, *k);
    const vorlane::region area = vorlane::output_region(cond);
    std::vector<unsigned char> row(rows.row_bytes());
    std::int32_t r = 0;
    vorlane::recomputed total;
    for (auto _ : state) {
        total += rows.fill(r, 1, row.data());
        benchmark::DoNotOptimize(row.data());
        r = next_row(r, area.end_row);
    }
    count_pixels(state, cond);
    // Per computed pixel: a full plate mirrors half of each row.
    const double computed = static_cast<double>(state.iterations()) * (area.end_column - area.first_column) /
                            (cond.quarter_mode ? 1.0 : 2.0);
    state.counters["closer_share"] = total.closer / computed;
    state.counters["reference_share"] = total.reference / computed;
}

void vector_sine(benchmark::State& state) {
    const condition cond = plate(false);
    std::vector<unsigned char> row(static_cast<std::size_t>(cond.image_size));
    std::int32_t r = 0;
    for (auto _ : state) {
        vorlane::bench::vector_sine_row(cond, r, row.data());
        benchmark::DoNotOptimize(row.data());
        r = next_row(r, cond.work_height);
    }
    count_pixels(state, cond);
}

}  // namespace

int main(int argc, char** argv) {
    for (bool quarter : {false, true}) {
        const std::string mode = quarter ? "/quarter" : "/full";
        benchmark::RegisterBenchmark(("reference" + mode).c_str(), reference, quarter);
        for (const vorlane::row_kernel& k : vorlane::row_kernels()) {
            if (k.supported()) {
                const std::string name = std::string("kernel_") + k.name + mode;
                benchmark::RegisterBenchmark(name.c_str(), kernel, &k, quarter, 1);
                benchmark::RegisterBenchmark((name + "/factor_max").c_str(), kernel, &k, quarter,
                                             std::numeric_limits<std::int32_t>::max());
            }
        }
    }
    if (__builtin_cpu_supports("avx2")) {
        benchmark::RegisterBenchmark("vector_sine_avx2/full", vector_sine);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
