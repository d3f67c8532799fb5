// The "### " messages of a run reach the user: on the console, or on
// standard error when the console cannot take them (a full device, a closed
// descriptor).
#pragma once

#include <iostream>
#include <string>

namespace vorlane {

inline void print_message(std::ostream& console, const std::string& message) {
    if (console) {
        console << message << std::flush;
    }
    if (!console) {
        std::cerr << message << std::flush;
    }
}

}  // namespace vorlane
