// Testbed: the limits of the phone's root beyond its namespaces. Applied by
// the phone's init before it starts anything, so that every phone process
// inherits them.
#pragma once

#include <string>

namespace sandbox {

// The most processes (threads included) of one phone user.
inline constexpr unsigned kPhoneProcesses = 256;

// Caps the processes of each phone user, takes the capabilities that no phone
// program needs out of the bounding set, sets no_new_privs and installs the
// system-call filter: no module loading, kexec, reboot, device nodes, swap,
// raw port I/O, file handles, BPF, perf events, userfaultfd, kernel keyrings
// or io_uring (each fails with EPERM). Throws std::runtime_error naming the step
// that failed.
void confine_phone();

// What confine_phone applies, in words, for the report.
std::string confinement_summary();

}  // namespace sandbox
