// Support layer: writing a whole buffer to a descriptor.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// Writes all n bytes: a short count is followed by a write of the rest, an
// interrupted call is repeated. Returns the bytes written, which is less than
// n when write fails (errno says why) or makes no progress. Uses nothing but
// write(2), so it may be called from a signal handler.
inline std::size_t write_full(int fd, const void *data, std::size_t n) {
    const char *p = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (w == 0) {
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    return done;
}
