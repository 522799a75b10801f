// Support layer: whole-buffer I/O on descriptors. Each call repeats an
// interrupted call and goes on after a short count; none of them but
// read_to_end uses more than read(2), write(2) or pwrite(2), so they may be
// called from a signal handler.
#pragma once

#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>

// Reads until n bytes arrived, the end of the file, or a failed read. Returns
// the bytes read, which is less than n at the end of the file or when a read
// failed after some bytes; -1 when a read failed before any byte arrived
// (errno says why).
inline ssize_t read_full(int fd, void *data, std::size_t n) {
    char *p = static_cast<char *>(data);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Reads until the end of the file, appending to out (a std::string or a
// std::vector<std::uint8_t>), but never more than max bytes in all: a caller
// that must tell a longer file asks for its limit plus one. Returns the bytes
// read; -1 when a read failed (errno says why; out keeps what arrived before,
// so a reader that stops at a timeout still has its bytes). It grows out, so
// unlike the calls around it it is not for a signal handler.
template <typename Buffer>
[[nodiscard]] ssize_t read_to_end(int fd, Buffer &out, std::size_t max) {
    unsigned char chunk[4096];
    std::size_t got = 0;
    while (got < max) {
        const std::size_t want = max - got < sizeof chunk ? max - got : sizeof chunk;
        const ssize_t r = ::read(fd, chunk, want);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (r == 0) {
            break;
        }
        out.insert(out.end(), chunk, chunk + r);
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

namespace fdio_detail {
// Calls put(p, count, done) until n bytes went out, repeating an interrupted
// call; stops at a failure or a call that makes no progress.
template <typename Put>
std::size_t put_all(const void *data, std::size_t n, Put put) {
    const char *p = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = put(p + done, n - done, done);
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
}  // namespace fdio_detail

// Writes all n bytes. Returns the bytes written, which is less than n when
// write fails (errno says why) or makes no progress (errno is left alone).
inline std::size_t write_full(int fd, const void *data, std::size_t n) {
    return fdio_detail::put_all(data, n, [fd](const char *p, std::size_t count, std::size_t) {
        return ::write(fd, p, count);
    });
}

// Writes all n bytes at offset and on, without moving the file offset.
// Returns the bytes written, as write_full does.
inline std::size_t pwrite_full(int fd, const void *data, std::size_t n, off_t offset) {
    return fdio_detail::put_all(
        data, n, [fd, offset](const char *p, std::size_t count, std::size_t done) {
            return ::pwrite(fd, p, count, offset + static_cast<off_t>(done));
        });
}
