// Support layer: making a path in /tmp the run's own (see tmpclaim.h).
#include "support/tmpclaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/rl_log.h"

namespace {

constexpr int kMaxDepth = 16;  // deeper trees are not removed (and the claim fails)
constexpr int kAttempts = 3;   // another process may put something back meanwhile

bool is_own(const struct stat &st, tmp_claim_kind_e kind) {
    const bool right_kind = kind == TMP_CLAIM_DIR ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    return right_kind && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Removes name inside the directory dirfd, a directory with all it holds;
// links are removed, never followed.
bool remove_at(int dirfd, const char *name, int depth) {
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        ok = remove_at(::dirfd(dir), e->d_name, depth + 1) && ok;
    }
    ::closedir(dir);
    return ok && (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool make(const char *path, tmp_claim_kind_e kind, mode_t mode) {
    if (kind == TMP_CLAIM_DIR) {
        return ::mkdir(path, mode) == 0 && ::chmod(path, mode) == 0;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fchmod(fd, mode) == 0;  // the process's umask left out
    return ::close(fd) == 0 && ok;
}

}  // namespace

bool tmp_is_own(const char *path, tmp_claim_kind_e kind) {
    struct stat st {};
    return path != nullptr && ::lstat(path, &st) == 0 && is_own(st, kind);
}

int tmp_claim(const char *path, tmp_claim_kind_e kind, mode_t mode) {
    if (path == nullptr) {
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat st {};
        if (::lstat(path, &st) == 0) {
            if (is_own(st, kind)) {
                return 0;
            }
            rl_log_err("%s is not the run's own (owner %u, mode %o); removed\n", path,
                       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode));
            if (!remove_at(AT_FDCWD, path, 0)) {
                const int saved = errno;
                rl_log_err("%s could not be removed: %s\n", path, std::strerror(saved));
                return -1;
            }
        } else if (errno != ENOENT) {
            const int saved = errno;
            rl_log_err("%s cannot be looked at: %s\n", path, std::strerror(saved));
            return -1;
        }
        if (make(path, kind, mode)) {
            return 0;
        }
        if (errno != EEXIST) {
            const int saved = errno;
            rl_log_err("%s could not be made: %s\n", path, std::strerror(saved));
            return -1;
        }
    }
    rl_log_err("%s keeps coming back; not used\n", path);
    return -1;
}
