#include <iostream>

#include "condition.h"
#include "dialogue.h"
#include "raw_output.h"
#include "standard_descriptors.h"

int main() {
    vorlane::os::open_missing_standard_descriptors();
    vorlane::condition cond;
    if (!vorlane::run_dialogue(std::cin, std::cout, cond)) {
        return 0;
    }
    return vorlane::generate(cond, std::cout);
}
