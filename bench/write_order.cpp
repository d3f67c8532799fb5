// Ways of writing a new file of 1 MiB bands, each band filled (memset) just
// before it goes out:
//   in order   one writer, write() after write();
//   reserved   the same with the whole length reserved first (Linux:
//              fallocate, keeping the size);
//   pwrite     every thread fills bands and writes each at its own offset;
//   handed     the length reserved, one thread filling the bands into a
//              ring of four buffers and another writing them in order: what
//              a write costs when its band was filled in another core's
//              cache, against reserved, where the writer filled it itself;
//   turns      the length reserved, every thread filling a band and writing
//              it itself when its turn comes (sleeping until then), so each
//              write finds its band in the cache of the core that filled it;
//   pool       the length reserved, the program's own pipeline
//              (src/band_pipeline.h) with the threads given from the start:
//              buffers shared, a write going on with the next band when it
//              is filled, so that no write waits for a thread to be woken;
//   mapped     the length reserved and given to the file first (Linux), the
//              file mapped shared, and every thread filling its bands
//              straight into the mapping, which is then unmapped (the pages
//              go to the page cache without a copy; a write that would find
//              the disk full cannot happen, the room being there).
// Writes the same bytes each way into new files in the current directory,
// the ways in turn, synced and removed between runs, and prints the median
// wall time and CPU time (user + system, all threads) of each, against
// in order. POSIX only; reserved and mapped on Linux.
//
//   write_order [megabytes] [threads] [rounds]     default: 1000 2 5
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "band_pipeline.h"

namespace {

constexpr std::size_t band = std::size_t{1} << 20;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs body on threads threads, each taking the next band until none is left.
void on_threads(std::size_t bands, int threads, const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t b = next++; b < bands; b = next++) {
                body(b);
            }
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
}

void fill(unsigned char* out, std::size_t b) { std::memset(out, static_cast<int>(b & 0xff), band); }

void scattered(int fd, std::size_t bands, int threads) {
    on_threads(bands, threads, [&](std::size_t b) {
        thread_local std::vector<unsigned char> data(band);
        fill(data.data(), b);
        if (::pwrite(fd, data.data(), band, static_cast<off_t>(b * band)) != static_cast<ssize_t>(band)) {
            std::abort();
        }
    });
}

void in_order(int fd, std::size_t bands, bool reserve) {
#ifdef __linux__
    if (reserve && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bands * band)) != 0) {
        std::perror("fallocate");
    }
#else
    (void)reserve;
#endif
    std::vector<unsigned char> data(band);
    for (std::size_t b = 0; b < bands; ++b) {
        fill(data.data(), b);
        if (::write(fd, data.data(), band) != static_cast<ssize_t>(band)) {
            std::abort();
        }
    }
}

#ifdef __linux__
void handed(int fd, std::size_t bands) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bands * band)) != 0) {
        std::perror("fallocate");
    }
    constexpr std::size_t ring = 4;
    std::vector<std::vector<unsigned char>> buffers(ring, std::vector<unsigned char>(band));
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t filled = 0;
    std::size_t written = 0;
    std::thread filler([&] {
        for (std::size_t b = 0; b < bands; ++b) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return b - written < ring; });
            }
            fill(buffers[b % ring].data(), b);
            const std::lock_guard guard(mutex);
            filled = b + 1;
            changed.notify_all();
        }
    });
    for (std::size_t b = 0; b < bands; ++b) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return filled > b; });
        }
        if (::write(fd, buffers[b % ring].data(), band) != static_cast<ssize_t>(band)) {
            std::abort();
        }
        const std::lock_guard guard(mutex);
        written = b + 1;
        changed.notify_all();
    }
    filler.join();
}

void turns(int fd, std::size_t bands, int threads) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bands * band)) != 0) {
        std::perror("fallocate");
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t written = 0;
    on_threads(bands, threads, [&](std::size_t b) {
        thread_local std::vector<unsigned char> data(band);
        fill(data.data(), b);
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return written == b; });
        }
        if (::write(fd, data.data(), band) != static_cast<ssize_t>(band)) {
            std::abort();
        }
        const std::lock_guard guard(mutex);
        written = b + 1;
        changed.notify_all();
    });
}

void pooled(int fd, std::size_t bands, int threads) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bands * band)) != 0) {
        std::perror("fallocate");
    }
    vorlane::band_work work;
    work.bands = static_cast<std::int32_t>(bands);
    work.band_capacity = band;
    work.fill = [](std::int32_t b, unsigned char* out) {
        fill(out, static_cast<std::size_t>(b));
        return band;
    };
    work.write = [fd](std::int32_t, const unsigned char* data, std::size_t bytes) {
        return ::write(fd, data, bytes) == static_cast<ssize_t>(bytes);
    };
    if (!vorlane::run_bands(work, threads, threads).written) {
        std::abort();
    }
}

void mapped(int fd, std::size_t bands, int threads) {
    const std::size_t length = bands * band;
    if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) != 0) {
        std::perror("fallocate");
        std::abort();
    }
    void* const map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        std::abort();
    }
    auto* const bytes = static_cast<unsigned char*>(map);
    on_threads(bands, threads, [&](std::size_t b) { fill(bytes + b * band, b); });
    ::munmap(map, length);
}
#endif

struct figures {
    std::vector<double> wall;
    std::vector<double> cpu;
};

void timed(figures& into, const char* name, const std::function<void(int)>& body) {
    ::sync();
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    body(fd);
    ::close(fd);
    into.wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    into.cpu.push_back(cpu_seconds() - cpu);
    ::unlink(name);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t bands = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const int threads = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 2;
    const int rounds = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 5;
    struct way {
        std::string name;
        std::function<void(int)> body;
        figures seen;
    };
    std::vector<way> ways = {
        {"in order", [&](int fd) { in_order(fd, bands, false); }, {}},
        {"pwrite at offsets, " + std::to_string(threads) + " threads",
         [&](int fd) { scattered(fd, bands, threads); },
         {}},
#ifdef __linux__
        {"in order, length reserved first", [&](int fd) { in_order(fd, bands, true); }, {}},
        {"reserved, filled on another thread", [&](int fd) { handed(fd, bands); }, {}},
        {"reserved, each band written by its filler, " + std::to_string(threads) + " threads",
         [&](int fd) { turns(fd, bands, threads); },
         {}},
        {"reserved, the program's pool, " + std::to_string(threads) + " threads",
         [&](int fd) { pooled(fd, bands, threads); },
         {}},
        {"shared mapping, " + std::to_string(threads) + " threads",
         [&](int fd) { mapped(fd, bands, threads); },
         {}},
#endif
    };
    for (int r = 0; r < rounds; ++r) {
        for (way& w : ways) {
            timed(w.seen, "write_order.tmp", w.body);
        }
    }
    const double wall = median(ways[0].seen.wall);
    const double cpu = median(ways[0].seen.cpu);
    std::printf("%zu MiB, median of %d rounds:\n", bands, rounds);
    for (const way& w : ways) {
        std::printf("  %-36s wall %.3f s (%.2fx)  cpu %.3f s (%.2fx)\n", w.name.c_str(), median(w.seen.wall),
                    median(w.seen.wall) / wall, median(w.seen.cpu), median(w.seen.cpu) / cpu);
    }
}
