// Fuzz target: the INI profile reader. Input: the section name up to the
// first line feed, the key up to the second, one byte for the size of the
// value buffer, and the rest is the file. The file is read through a memory
// file so that the whole path (load, scan, cut, trim) runs as on the device.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_quiet.h"
#include "support/fdio.h"
#include "support/inifile.h"

namespace {

// Takes the bytes up to the next line feed (or the end) off the front.
std::string take_line(const std::uint8_t *&p, const std::uint8_t *end) {
    const std::uint8_t *nl = p;
    while (nl < end && *nl != '\n') {
        ++nl;
    }
    std::string out(reinterpret_cast<const char *>(p), static_cast<std::size_t>(nl - p));
    p = nl < end ? nl + 1 : end;
    return std::string(out.c_str());  // a NUL in the name ends it, as in C
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_quiet();
    if (size > INI_MAX_FILE_SIZE / 2) {
        return 0;
    }
    const std::uint8_t *p = data;
    const std::uint8_t *end = data + size;
    const std::string section = take_line(p, end);
    const std::string key = take_line(p, end);
    const int value_size = p < end ? *p++ % 80 : 16;
    const std::size_t file_len = static_cast<std::size_t>(end - p);

    // The scanner on exactly the terminated text: nothing after the NUL.
    std::vector<char> text(file_len + 1);
    std::memcpy(text.data(), p, file_len);
    text[file_len] = '\0';
    for (std::size_t i = 0; i < file_len; ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xFF) {
            text[i] = '\0';  // the loader ends the text there
            break;
        }
    }
    int idx[6];
    const int found = parse_file(section.c_str(), key.c_str(), text.data(), &idx[0], &idx[1],
                                 &idx[2], &idx[3], &idx[4], &idx[5]);
    const int text_len = static_cast<int>(std::strlen(text.data()));
    if (found == 1) {
        // sec_s <= sec_e <= key_s <= key_e < value_s <= value_e <= length
        if (!(idx[0] >= 1 && idx[0] <= idx[1] && idx[1] <= idx[2] && idx[2] <= idx[3] &&
              idx[3] < idx[4] && idx[4] <= idx[5] && idx[5] <= text_len &&
              text[static_cast<std::size_t>(idx[4] - 1)] == '=')) {
            __builtin_trap();
        }
    } else {
        for (int v : idx) {
            if (v != -1) {
                __builtin_trap();
            }
        }
    }

    // The whole lookup through a file, into a buffer of exactly value_size bytes.
    const int fd = memfd_create("ini", 0);
    if (fd < 0) {
        return 0;
    }
    if (write_full(fd, p, file_len) != file_len) {
        ::close(fd);
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    std::vector<char> value(static_cast<std::size_t>(value_size) + 1, 'Z');
    const int rc =
        read_profile_string(section.c_str(), key.c_str(), value.data(), value_size, "dflt", path);
    ::close(fd);
    if (value_size > 0) {
        if (rc != found) {
            __builtin_trap();  // the file and the text say the same
        }
        if (value[static_cast<std::size_t>(value_size)] != 'Z' ||
            std::memchr(value.data(), '\0', static_cast<std::size_t>(value_size)) == nullptr) {
            __builtin_trap();  // cut to size - 1 and terminated, nothing written past it
        }
        const std::size_t len = std::strlen(value.data());
        if (rc == 1 && len > 0 &&
            (value[0] == ' ' || value[0] == '\t' || value[len - 1] == ' ' ||
             value[len - 1] == '\t')) {
            __builtin_trap();  // trimmed at both ends
        }
    }

    // The string helpers on the same text.
    std::vector<char> copy(text.begin(), text.end());
    str_trim(copy.data());
    std::vector<char> left(text.size());
    str_left(left.data(), text.data(), value_size);
    return 0;
}
