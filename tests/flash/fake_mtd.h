// Test double of the MTD driver for the flash tests, used inside the sandboxed
// phone only. install() makes /dev/mtd0../dev/mtd8 as plain files; the test
// executable's own ioctl(), write() and pwrite() then answer the MTD requests on them
// through the testbed's NOR model (testbed/nor.h: erase sets 0xFF, a write only
// clears bits), mirror the flash into the files and record every request.
// Other descriptors pass straight to the kernel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testbed/nor.h"

namespace fake_mtd {

struct Event {
    char kind;          // 'I' geometry query, 'E' erase, 'W' write, 'R' bounds repair, 'P' probe
    int mtd;            // partition number
    std::uint32_t off;  // erase start, write position, repair offset
    std::uint32_t len;  // erase length, bytes written, repair size
    bool operator==(const Event &) const = default;
};

struct Config {
    std::array<std::uint32_t, 9> sizes{};  // bytes per partition; 0: no device node
    std::uint32_t erase_size = 4096;       // reported erase-block size
    std::array<bool, 9> getinfo_fails{};   // the geometry query fails (EIO)
    int erase_fails_at = 0;                // the Nth erase request (from 1) fails with EIO
    int write_fails_at = 0;                // the Nth write call (from 1) fails with EIO
    std::uint32_t short_write = 0;         // each write takes at most this many bytes (0: all)
    std::array<bool, 9> probe_ok{};        // the repair-support probe succeeds
    bool repair_ok = false;                // the bounds-repair request succeeds
    std::array<int, 9> repair_fails_at{};  // the Nth repair request (from 1) of a partition fails
    std::uint8_t fill = 0x5a;              // first content of every partition (not erased)
    std::vector<testbed::Fault> faults;    // armed on the NOR model (its own request counts)
};

// Creates the device nodes and arms the double. Call inside the sandbox.
void install(const Config &config);

// Requests on the devices since install(), in order.
const std::vector<Event> &events();
// Events of one kind.
std::vector<Event> events(char kind);
// The pread() calls on the devices since install() (kind 'D': offset, bytes
// asked), kept apart from the requests above; they read the node files.
const std::vector<Event> &reads();
// Write requests that met flash that was not erased (real NOR corrupts it).
std::uint64_t writes_over_unerased();
// Present content of partition n.
std::vector<std::uint8_t> content(int n);

// Sends standard output to a file from now on; log_text() reads it back.
void capture_log();
std::string log_text();
// How often text occurs in s.
int count(const std::string &s, const std::string &text);

}  // namespace fake_mtd
