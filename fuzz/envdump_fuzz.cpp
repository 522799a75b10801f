// Fuzz target: the boot environment dump parser. The input is the dump as
// the device writes it; its first byte also picks how many table entries are
// taken already, so the "too many" rule is reached from every count.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_quiet.h"
#include "rompack/env_table.h"

namespace {

// A name or text value is terminated inside its field.
bool terminated(const char *field, std::size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_quiet();
    if (size == 0) {
        return 0;
    }
    const int start = data[0] % (ENV_TABLE_ENTRIES + 1);
    // The table lives on the heap with nothing after it, so a write past the
    // 30th entry is caught.
    std::vector<env_info> table(ENV_TABLE_ENTRIES);
    std::memset(table.data(), 0, sizeof(env_info) * table.size());
    for (int i = 0; i < start; ++i) {
        std::snprintf(table[static_cast<std::size_t>(i)].name, ENV_NAME_SIZE, "Taken%d", i);
    }

    std::vector<std::uint8_t> dump(data + 1, data + size);
    std::FILE *in = fmemopen(dump.empty() ? nullptr : dump.data(), dump.size(), "rb");
    if (dump.empty()) {
        in = std::fopen("/dev/null", "rb");
    }
    if (in == nullptr) {
        return 0;
    }
    const int count = env_table_add_dump(in, table.data(), start);
    std::fclose(in);

    if (count < start || count > ENV_TABLE_ENTRIES) {
        __builtin_trap();
    }
    for (int i = 0; i < count; ++i) {
        const env_info &entry = table[static_cast<std::size_t>(i)];
        if (!terminated(entry.name, ENV_NAME_SIZE)) {
            __builtin_trap();
        }
        const bool is_mtd = std::strlen(entry.name) == 4 && std::strncmp(entry.name, "mtd", 3) == 0;
        if (i >= start && entry.name[0] == '\0') {
            __builtin_trap();  // a stored line always has a name
        }
        if (!is_mtd && !terminated(entry.value.text, ENV_VALUE_SIZE)) {
            __builtin_trap();
        }
        std::uint32_t index = 99;
        if (get_mtd_info(table.data(), entry.name, &index) != 0 ||
            index > static_cast<std::uint32_t>(i)) {
            __builtin_trap();  // the first entry of that name is found, never a later one
        }
    }
    std::uint32_t index = 0;
    (void)get_mtd_info(table.data(), "mtd3", &index);
    (void)get_mtd_info(table.data(), "", &index);
    return 0;
}
