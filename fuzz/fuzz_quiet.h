// Fuzz targets: what every target does before its first input.
#pragma once

#include "support/rl_log.h"

// Turns logging off once per process, so that the fuzzer measures the code
// and not the output of its log lines.
inline void fuzz_quiet() {
    static const bool quiet = [] {
        rl_log_reset_level(-1);
        return true;
    }();
    (void)quiet;
}
