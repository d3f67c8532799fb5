// usable_cpus on POSIX systems: the affinity mask on Linux, elsewhere the
// processors the system reports.
#include <thread>

#include "usable_cpus.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace vorlane::os {

int usable_cpus() {
#if defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) {
            return count;
        }
    }
#endif
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? static_cast<int>(all) : 1;
}

}  // namespace vorlane::os
