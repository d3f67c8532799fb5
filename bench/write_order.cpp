// Is it faster for each worker to write its own bands at their offsets
// (pwrite) than for one writer to write them all in order? And, on Linux, for
// that one writer to reserve the file's whole length first (fallocate,
// keeping its size)? Writes the same bytes each way into new files in the
// current directory, alternating, synced and removed between runs, and prints
// the median times. POSIX only.
//
//   write_order [megabytes] [threads] [rounds]     default: 1000 2 5
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t band = std::size_t{1} << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every thread fills bands and writes each at its own offset.
double scattered(const char* name, std::size_t bands, int threads) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            std::vector<unsigned char> data(band);
            for (std::size_t b = next++; b < bands; b = next++) {
                std::memset(data.data(), static_cast<int>(b & 0xff), band);
                if (::pwrite(fd, data.data(), band, static_cast<off_t>(b * band)) != static_cast<ssize_t>(band)) {
                    std::abort();
                }
            }
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
    ::close(fd);
    return seconds_since(start);
}

// One writer in order, the whole length reserved first or not; the fill is
// as cheap as above.
double in_order(const char* name, std::size_t bands, bool reserve) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
#ifdef __linux__
    if (reserve && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bands * band)) != 0) {
        std::perror("fallocate");
    }
#else
    (void)reserve;
#endif
    std::vector<unsigned char> data(band);
    for (std::size_t b = 0; b < bands; ++b) {
        std::memset(data.data(), static_cast<int>(b & 0xff), band);
        if (::write(fd, data.data(), band) != static_cast<ssize_t>(band)) {
            std::abort();
        }
    }
    ::close(fd);
    return seconds_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t bands = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> c;
    for (int r = 0; r < rounds; ++r) {
        ::sync();
        a.push_back(in_order("in_order.tmp", bands, false));
        ::unlink("in_order.tmp");
        ::sync();
        b.push_back(scattered("scattered.tmp", bands, threads));
        ::unlink("scattered.tmp");
#ifdef __linux__
        ::sync();
        c.push_back(in_order("reserved.tmp", bands, true));
        ::unlink("reserved.tmp");
#endif
    }
    std::printf("%zu MiB, %d threads: in order %.3f s, pwrite at offsets %.3f s (%.2fx)", bands, threads,
                median(a), median(b), median(b) / median(a));
    if (!c.empty()) {
        std::printf(", in order with the length reserved first %.3f s (%.2fx)", median(c), median(c) / median(a));
    }
    std::printf("\n");
}
