// Support layer: the run lock, an exclusive flock on a file that only the
// upgrader's user can open. The semaphore locks stay the interface with the
// phone's other programs, but every process may set those; this one no other
// user can take, give back or take away, so only one run at a time holds it.
#pragma once

#include "support/unique_fd.h"

// /tmp is the one folder the run may always write, and every user may make
// anything there. The lock file lies in a folder of the upgrader's user that
// no other user may write (mode 0700): the run claims the folder first, so
// that whatever another user put at its path is removed, and nobody else can
// put anything at the file's path afterwards.
inline constexpr const char *RUN_LOCK_DIR = "/tmp/upgrader.run";
inline constexpr const char *RUN_LOCK_PATH = "/tmp/upgrader.run/lock";

enum run_lock_result_e {
    RUN_LOCK_TAKEN,    // this run holds it now
    RUN_LOCK_HELD,     // another process holds it
    RUN_LOCK_FOREIGN,  // the file is not a regular file of this user that only it can open
    RUN_LOCK_FAILED,   // the folder could not be claimed, the file could not be opened or
                       // made, or flock failed (errno says why)
};

class RunLock {
  public:
    // Claims the folder dir (support/tmpclaim.h) and makes one non-blocking
    // attempt at the file "lock" in it, which is created when it is missing.
    [[nodiscard]] run_lock_result_e take(const char *dir = RUN_LOCK_DIR);
    // Gives the lock back (closes the file); nothing when it is not held.
    void release() { fd_.reset(); }
    [[nodiscard]] bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;  // the locked file, open as long as the lock is held
};

// The text of a result for log lines.
[[nodiscard]] const char *run_lock_text(run_lock_result_e result);
