// Test helper: what a piece of code writes to standard output (descriptor 1,
// so also what the logging module writes with write(2)).
#pragma once

#include <unistd.h>
#include <cstdio>
#include <string>

// Runs fn with standard output sent into a temporary file and returns what it
// wrote; standard output is put back afterwards. A file, not a pipe: output of
// any size cannot block the writer.
template <typename Fn>
std::string capture_stdout(Fn &&fn) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    std::FILE *f = std::tmpfile();
    if (saved < 0 || f == nullptr) {
        if (f != nullptr) {
            std::fclose(f);
        }
        if (saved >= 0) {
            ::close(saved);
        }
        return "<standard output not captured>";
    }
    ::dup2(::fileno(f), STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, got);
    }
    std::fclose(f);
    return out;
}
