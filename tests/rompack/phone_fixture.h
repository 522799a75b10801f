// Test helpers for sandbox bodies: lays down the phone's files that the pack
// validation reads (boot environment dump, version files, MTD devices, the
// copied tools in /tmp/bin) and a stand-in environment tool that records each
// call in /tmp/envtool.log. Only ever called inside the sandboxed phone root.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/capture_stdout.h"

namespace phonefix {

inline constexpr const char *kEnvtoolLog = "/tmp/envtool.log";

inline const char *kDefaultDump =
    "mtd0 0,40000\n"
    "mtd1 40000,200000\n"
    "mtd2 200000,400000\n"
    "mtd3 400000,401000\n"
    "mtd4 401000,409000\n"
    "mtd5 409000,600000\n"
    "mtd6 600000,7f0000\n"
    "mtd7 7f0000,7f8000\n"
    "mtd8 7f8000,800000\n"
    "SW_OEM 0\n"
    "SW_protect 0\n"
    "MID_VERSION 0\n"
    "Mtd2Version 1.0.0.2\n";

// The text that marks the dump as left out in Phone.
inline const std::string kAbsent = "\x01";

struct Phone {
    std::string env_dump = kDefaultDump;
    std::string app_version = "[Version]\nRomVersion=1.0.0.48\nMtd6Version=1.0.0.6\n";
    std::string basic_version = "[Version]\nMtd5Version=1.0.0.5\n";
    std::string root_version = "[Version]\nMtd0Version=2.1.0.7\n";
    std::function<void()> after;  // runs once the files are in place
};

// Replaces path (a link included: the tools in /tmp/bin are links to busybox).
inline void write_text(const std::string &path, const std::string &text, mode_t mode = 0644) {
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Makes path a directory with a file system mounted on it: the run can
// neither remove it nor write a file there.
inline void busy_path(const char *path) {
    ::mkdir(path, 0755);
    ::mount("tmpfs", path, "tmpfs", MS_RDONLY, nullptr);
}

inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Installs the phone's files afresh (what an earlier case left is removed).
// Returns 0, or 1 when the tools could not be copied.
inline int install(const Phone &phone = {}) {
    // busy_path mounts are taken away first.
    if (std::system("for m in /tmp/*; do umount \"$m\" 2>/dev/null; done; "
                    "rm -rf /tmp/* /config/config_modify; mkdir -p /tmp/bin && "
                    "cp -a /bin/. /tmp/bin/") != 0) {
        std::fprintf(stderr, "cannot copy /bin to /tmp/bin\n");
        return 1;
    }
    if (phone.env_dump != kAbsent) {
        write_text("/tmp/env.conf", phone.env_dump);
    }
    write_text("/app/version.conf", phone.app_version);
    ::mkdir("/basic", 0755);
    write_text("/basic/version.conf", phone.basic_version);
    write_text("/version.conf", phone.root_version);
    for (int i = 0; i <= 8; ++i) {
        write_text("/dev/mtd" + std::to_string(i), std::string(64, '\xff'));
    }
    write_text("/app/bin/envtool", "#!/bin/sh\necho \"$*\" >> /tmp/envtool.log\nexit 0\n", 0755);
    if (phone.after) {
        phone.after();
    }
    return 0;
}

// The log lines a piece of code writes (tests/support/capture_stdout.h).
using ::capture_stdout;

}  // namespace phonefix
