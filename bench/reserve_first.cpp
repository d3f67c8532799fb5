// Does reserving a new file's whole length first (fallocate, keeping its
// size) make writing it faster? Writes the same bytes in 1 MiB writes into a
// new file in the current directory with and without the reservation,
// alternating, synced and removed between runs, and prints the median times.
// Linux only.
//
//   reserve_first [megabytes] [rounds]     default: 1000 5
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t band = std::size_t{1} << 20;

// Writes bands of 1 MiB into a new file, the whole length reserved first or
// not; the time from opening to the last write.
double write_file(const char* name, std::size_t bands, bool reserve) {
    std::vector<unsigned char> data(band, 0x80);
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        std::perror(name);
        std::exit(1);
    }
    if (reserve && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bands * band)) != 0) {
        std::perror("fallocate");
    }
    for (std::size_t b = 0; b < bands; ++b) {
        if (::write(fd, data.data(), band) != static_cast<ssize_t>(band)) {
            std::perror("write");
            std::exit(1);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t bands = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<double> plain;
    std::vector<double> reserved;
    for (int r = 0; r < rounds; ++r) {
        for (const bool reserve : {false, true}) {
            ::sync();
            (reserve ? reserved : plain).push_back(write_file("reserve_first.tmp", bands, reserve));
            ::unlink("reserve_first.tmp");
        }
    }
    std::printf("%zu MiB in 1 MiB writes: as it comes %.3f s, reserved first %.3f s (%.2fx)\n", bands,
                median(plain), median(reserved), median(reserved) / median(plain));
}
