// Support layer: the run lock, an exclusive flock on a file that only the
// upgrader's user can open. The semaphore locks stay the interface with the
// phone's other programs, but every process may set those; this one no other
// user can take, give back or take away, so only one run at a time holds it.
#pragma once

#include "support/unique_fd.h"

// Made in /tmp (the one folder the run may always write) with mode 0600.
inline constexpr const char *RUN_LOCK_PATH = "/tmp/upgrader.lock";

enum run_lock_result_e {
    RUN_LOCK_TAKEN,    // this run holds it now
    RUN_LOCK_HELD,     // another process holds it
    RUN_LOCK_FOREIGN,  // the path is not a regular file of this user that only it can open
    RUN_LOCK_FAILED,   // the file could not be opened or made, or flock failed (errno says why)
};

class RunLock {
  public:
    // One non-blocking attempt; creates the file when it is missing.
    [[nodiscard]] run_lock_result_e take(const char *path = RUN_LOCK_PATH);
    // Gives the lock back (closes the file); nothing when it is not held.
    void release() { fd_.reset(); }
    [[nodiscard]] bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;  // the locked file, open as long as the lock is held
};

// The text of a result for log lines.
[[nodiscard]] const char *run_lock_text(run_lock_result_e result);
