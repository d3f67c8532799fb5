// How many processors this process may run on: one form per platform
// (usable_cpus_posix.cpp, usable_cpus_windows.cpp).
#pragma once

namespace vorlane::os {

// The processors the process may use: on Linux those in its affinity mask
// (taskset, cpusets, a container's CPU set), on Windows those in the
// process's affinity mask, elsewhere, or where the mask cannot be read, every
// processor the system reports. At least one.
int usable_cpus();

}  // namespace vorlane::os
