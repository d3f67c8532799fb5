// How many processors this process may run on.
#pragma once

namespace vorlane {

// The processors the process may use: on Linux those in its affinity mask
// (taskset, cpusets, a container's CPU set), on Windows those in the
// process's affinity mask, elsewhere every processor the system reports.
// At least one.
int usable_cpus();

}  // namespace vorlane
