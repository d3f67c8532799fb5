// Peak resident memory of a run by worker count and size, for the full
// plate, the 1/4-mode plate and the 1/4-mode plate at the largest factor
// (whose rows near the centre take the longest to fill): each plate is
// made in a child process (written to /dev/null through a link, so the
// disk plays no part) and the child's peak is read from the system. POSIX.
//
//   peak_memory [sizes...]       default: 1000 8000 32000
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include "plate_run.h"
#include "raster.h"

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(static_cast<int>(std::strtol(argv[i], nullptr, 10)));
    }
    if (sizes.empty()) {
        sizes = {1000, 8000, 32000};
    }
    const auto dir = std::filesystem::temp_directory_path() / ("vorlane-peak-" + std::to_string(getpid()));
    std::filesystem::create_directory(dir);
    std::filesystem::current_path(dir);
    std::printf("%-6s %-8s %8s %12s\n", "size", "mode", "workers", "peak_MiB");
    for (const int size : sizes) {
        for (const char* mode : {"full", "quarter", "largest"}) {
            const bool quarter = mode != std::string_view("full");
            for (const int workers : {1, 2, 8, 64, 1024}) {
                const pid_t pid = fork();
                if (pid == 0) {
                    vorlane::condition answers;
                    answers.image_size = size;
                    answers.factor = mode == std::string_view("largest") ? 2147483647 : 1;
                    answers.quarter_mode = quarter;
                    answers.file_name = "plate.raw";
                    std::filesystem::create_symlink("/dev/null", answers.file_name);
                    std::ostringstream console;
                    _exit(vorlane::run_plate(vorlane::derive_work_plate(answers), console, workers));
                }
                int status = 0;
                rusage usage{};
                wait4(pid, &status, 0, &usage);
                std::filesystem::remove("plate.raw");
                std::printf("%-6d %-8s %8d %12.1f%s\n", size, mode, workers,
                            static_cast<double>(usage.ru_maxrss) / 1024.0,
                            WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
            }
        }
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
}
