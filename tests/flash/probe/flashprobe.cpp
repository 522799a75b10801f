// flashprobe: runs the flash operations inside the emulated phone for the
// flash tests, and prints what they returned. Linked statically, so it runs
// in the phone without the host's libraries.
//
//   flashprobe write N SIZE PATH           mtd_write(N, SIZE, PATH)
//   flashprobe erase N OFFSET COUNT        non_region_erase on /dev/mtdN
//   flashprobe erase-path PATH OFFSET COUNT   the same on any file
//   flashprobe probe                       kernel_support_mtd_repair_check()
//   flashprobe burn [--kernel-only] ID:PATH[:FLAG] ...
//        burns the files as partitions of one pack (table from /tmp/env.conf)
//   flashprobe burnpack PACK               checks a ROM pack's bytes and burns its
//        flash partitions (table from /tmp/env.conf)
//   flashprobe config [--write-back]       mtd_config_deal on the table from
//        /tmp/env.conf, then (--write-back) the driver's write-back of the
//        block copies
//
// Output: "result R" for the operation, "progress P" per progress value,
// "flag NAME V" for the run flags, "table mtdN START END" for the table after
// a layout change. Exit status 0 unless the arguments were bad (2).
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/burn.h"
#include "flash/mtd.h"
#include "flash/mtdconfig.h"
#include "rompack/env_table.h"
#include "rompack/validation.h"
#include "support/rl_log.h"
#include "support/runflags.h"
#include "support/unique_fd.h"

namespace {

int usage() {
    std::fprintf(stderr, "flashprobe: bad arguments (see the comment at the top of the source)\n");
    return 2;
}

bool read_file(const std::string &path, std::vector<std::uint8_t> &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    std::fclose(f);
    return true;
}

// The device environment table as the phone's boot environment dump gives it.
bool load_table(env_info *table) {
    std::memset(table, 0, sizeof(env_info) * ENV_TABLE_ENTRIES);
    FILE *f = std::fopen("/tmp/env.conf", "r");
    if (f == nullptr) {
        return false;
    }
    env_table_add_dump(f, table, 0);
    std::fclose(f);
    return true;
}

void print_table(const env_info *table) {
    for (int i = 0; i < 9; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "mtd%d", i);
        std::uint32_t index = 0;
        if (get_mtd_info(table, name, &index) == 0) {
            std::printf("table %s %08x %08x\n", name, table[index].value.mtd.start,
                        table[index].value.mtd.end);
        }
    }
}

void print_flags() {
    std::printf("flag upgrader_kernel_only %d\nflag env_mtd_write %d\nflag config_mtd_write %d\n",
                upgrader_kernel_only, env_mtd_write, config_mtd_write);
}

int cmd_burn(int argc, char **argv) {
    std::vector<std::uint8_t> pack(64, 0xee);  // stands in for the pack's headers
    std::vector<Partition_Header> headers;
    std::vector<int> flags;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kernel-only") == 0) {
            upgrader_kernel_only = 1;
            continue;
        }
        std::string arg = argv[i];
        std::size_t c1 = arg.find(':');
        if (c1 == std::string::npos) {
            return usage();
        }
        std::size_t c2 = arg.find(':', c1 + 1);
        Partition_Header h;
        h.partition_id = static_cast<std::uint32_t>(std::atoi(arg.substr(0, c1).c_str()));
        std::vector<std::uint8_t> payload;
        if (!read_file(
                arg.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1),
                payload)) {
            return usage();
        }
        h.partition_offset = static_cast<std::uint32_t>(pack.size());
        h.partition_size = static_cast<std::uint32_t>(payload.size());
        pack.insert(pack.end(), payload.begin(), payload.end());
        headers.push_back(h);
        flags.push_back(c2 == std::string::npos ? 1 : std::atoi(arg.c_str() + c2 + 1));
    }
    env_info table[ENV_TABLE_ENTRIES];
    if (!load_table(table)) {
        return usage();
    }
    headers.reserve(1);
    flags.reserve(1);
    int rc = upgrader_burn_flash_progress(
        pack.data(), pack.size(), table, static_cast<int>(headers.size()), headers.data(),
        flags.data(), [](void *, int p) { std::printf("progress %d\n", p); }, nullptr);
    std::printf("result %d\n", rc);
    return 0;
}

int cmd_burnpack(const char *path) {
    std::vector<std::uint8_t> pack;
    if (!read_file(path, pack)) {
        return usage();
    }
    Rom_Header header;
    Partition_Header partitions[ROM_MAX_PARTITIONS];
    const std::int32_t check = rompack_check_bytes(pack, &header, partitions);
    std::printf("check %d\n", check);
    if (check != 0) {
        return 0;
    }
    int flags[ROM_MAX_PARTITIONS] = {};
    for (std::uint32_t i = 0; i < header.partition_num; ++i) {
        flags[i] = partitions[i].partition_type == 0 && partitions[i].partition_id <= 8 ? 1 : 0;
    }
    env_info table[ENV_TABLE_ENTRIES];
    if (!load_table(table)) {
        return usage();
    }
    int rc = upgrader_burn_flash_progress(
        pack.data(), pack.size(), table, static_cast<int>(header.partition_num), partitions, flags,
        [](void *, int p) { std::printf("progress %d\n", p); }, nullptr);
    std::printf("result %d\n", rc);
    return 0;
}

int cmd_config(int argc, char **argv) {
    const bool write_back = argc > 0 && std::strcmp(argv[0], "--write-back") == 0;
    // The copies run "/tmp/bin/cat", which the driver prepares at start.
    if (std::system("cp /bin/ /tmp/ -rf") != 0) {
        return usage();
    }
    env_info table[ENV_TABLE_ENTRIES];
    if (!load_table(table)) {
        return usage();
    }
    kernel_support = kernel_support_mtd_repair_check();
    // A pack that writes nothing and accepts the layout's cut window: the
    // probe shows the moves themselves (the window's refusal is the unit
    // tests' and the scenarios').
    mtd_layout_pack pack;
    pack.accepts_window = true;
    int rc = mtd_config_deal(table, nullptr, nullptr, &pack);
    std::printf("result %d\n", rc);
    print_flags();
    print_table(table);
    if (write_back && rc == 0) {
        if (config_mtd_write == 1) {
            std::printf("config write %d\n", mtd_write(4, 0x8000, MTD_BLOCK4_COPY));
        }
        if (env_mtd_write == 1) {
            std::printf("env write %d\n", mtd_write(3, 4096, MTD_BLOCK3_COPY));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Our own lines and the log lines go out in the order they were made.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    rl_log_init("flashprobe", 7);
    if (argc < 2) {
        return usage();
    }
    const std::string cmd = argv[1];
    if (cmd == "write" && argc == 5) {
        std::printf("result %d\n", mtd_write(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]));
        return 0;
    }
    if ((cmd == "erase" || cmd == "erase-path") && argc == 5) {
        char path[256];
        if (cmd == "erase") {
            std::snprintf(path, sizeof path, "/dev/mtd%d", std::atoi(argv[2]));
        } else {
            std::snprintf(path, sizeof path, "%s", argv[2]);
        }
        UniqueFd fd(::open(path, O_RDWR));
        if (!fd) {
            return usage();
        }
        std::printf("result %d\n",
                    non_region_erase(fd.get(), std::atoi(argv[3]), std::atoi(argv[4])));
        return 0;
    }
    if (cmd == "probe" && argc == 2) {
        std::printf("result %d\n", kernel_support_mtd_repair_check());
        return 0;
    }
    if (cmd == "burn") {
        return cmd_burn(argc - 2, argv + 2);
    }
    if (cmd == "burnpack" && argc == 3) {
        return cmd_burnpack(argv[2]);
    }
    if (cmd == "config") {
        return cmd_config(argc - 2, argv + 2);
    }
    return usage();
}
