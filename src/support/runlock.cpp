// Support layer: the run lock.
#include "support/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/tmpclaim.h"

run_lock_result_e RunLock::take(const char *dir) {
    release();
    if (dir == nullptr) {
        errno = EINVAL;
        return RUN_LOCK_FAILED;
    }
    // A folder that another user made, or may write, is removed with what it
    // holds and made afresh; the folder of a run that holds the lock is kept.
    errno = 0;
    if (tmp_claim(dir, TMP_CLAIM_DIR, 0700) < 0) {
        if (errno == 0) {
            errno = EEXIST;
        }
        return RUN_LOCK_FAILED;
    }
    const std::string path = std::string(dir) + "/lock";
    // O_NOFOLLOW: a link planted at the path is never followed.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
        return errno == ELOOP || errno == EACCES || errno == EPERM ? RUN_LOCK_FOREIGN
                                                                   : RUN_LOCK_FAILED;
    }
    // A file that another user made, or that others may open, could be
    // locked by them: refuse it rather than share it.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return RUN_LOCK_FAILED;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return RUN_LOCK_FOREIGN;
    }
    int r;
    do {
        r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        return errno == EWOULDBLOCK ? RUN_LOCK_HELD : RUN_LOCK_FAILED;
    }
    fd_ = std::move(fd);
    return RUN_LOCK_TAKEN;
}

const char *run_lock_text(run_lock_result_e result) {
    switch (result) {
        case RUN_LOCK_TAKEN:
            return "taken";
        case RUN_LOCK_HELD:
            return "held by another run";
        case RUN_LOCK_FOREIGN:
            return "not a file of this user only";
        case RUN_LOCK_FAILED:
            return "not made";
    }
    return "unknown";
}
