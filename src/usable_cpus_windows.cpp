// usable_cpus on Windows: the process's affinity mask.
#include <windows.h>

#include <bit>
#include <thread>

#include "usable_cpus.h"

namespace vorlane::os {

int usable_cpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // A mask of 0 names no processor, so it is treated like a failed call; a mask of 0b1011 counts
    // as 3.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        return std::popcount(static_cast<unsigned long long>(process));
    }
    const unsigned all = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown.
    return all > 0 ? static_cast<int>(all) : 1;
}

}  // namespace vorlane::os
