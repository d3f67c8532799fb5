#include <iostream>

#include "condition.h"
#include "dialogue.h"
#include "plate_run.h"
#include "raster.h"

int main() {
    vorlane::condition answers;
    if (!vorlane::run_dialogue(std::cin, std::cout, answers)) {
        return 0;
    }
    const vorlane::condition cond = vorlane::derive_work_plate(answers);
    return vorlane::run_plate(cond, std::cout);
}
