#include <iostream>

#include "condition.h"
#include "dialogue.h"
#include "plate_run.h"
#include "raster.h"
#include "standard_descriptors.h"

int main() {
    // A console that was closed at start shows nothing: its texts are not
    // written, and the messages go to standard error (console_message.h),
    // rather than into the null device standing in for it.
    if (vorlane::os::open_missing_standard_descriptors().output) {
        std::cout.setstate(std::ios::badbit);
    }
    vorlane::condition answers;
    if (!vorlane::run_dialogue(std::cin, std::cout, answers)) {
        return 0;
    }
    const vorlane::condition cond = vorlane::derive_work_plate(answers);
    return vorlane::run_plate(cond, std::cout);
}
