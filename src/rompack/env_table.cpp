// ROM pack layer: the device environment table, filled from the boot
// environment dump, the installed version files and the software version.
#include "rompack/env_table.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "support/inifile.h"
#include "support/rl_log.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"

namespace {

constexpr const char *kEnvDumpPath = "/tmp/env.conf";
constexpr const char *kEnvCopyPath = "/tmp/boreal_env_file";
constexpr const char *kVerSoftwarePath = "/tmp/ver_software";
constexpr int kShellAttempts = 5;

// Names of the dump that the table keeps.
bool is_text_name(const char *name) {
    return std::strcmp(name, "MID_VERSION") == 0 || std::strcmp(name, "SW_OEM") == 0 ||
           std::strcmp(name, "SW_protect") == 0 || std::strcmp(name, "Mtd2Version") == 0 ||
           std::strcmp(name, ENV_SECURITY_VERSION) == 0;
}

bool is_mtd_name(const char *name) {
    return std::strlen(name) == 4 && std::strncmp(name, "mtd", 3) == 0 && name[3] >= '0' &&
           name[3] <= '8';
}

// Runs cmd through the shell up to five times until path exists and is not
// empty. Returns 0, or -1 as soon as one run fails.
int run_until_file(const char *cmd, const char *path) {
    return run_shell_retry(cmd, {kShellAttempts, path, true, 0}) < 0 ? -1 : 0;
}

void store_text(env_info &entry, const char *name, const char *value) {
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.name, name, strnlen(name, ENV_NAME_SIZE - 1));
    std::memcpy(entry.value.text, value, strnlen(value, ENV_VALUE_SIZE - 1));
}

// Applies the line rules to one line of the dump (len characters stored, the
// line was too_long when it ran past the buffer). Returns 1 when stored.
int handle_line(const char *line, std::size_t len, bool too_long, env_info *table, int count) {
    if (count >= ENV_TABLE_ENTRIES) {
        rl_log_err("env data too many\n");
        return 0;
    }
    if (too_long || len >= static_cast<std::size_t>(ENV_LINE_SIZE)) {
        rl_log_err("env data too long\n");
        return 0;
    }
    const char *sep = nullptr;
    for (std::size_t i = 0; i < len; ++i) {
        if (line[i] == ' ' || line[i] == '\t') {
            sep = line + i;
            break;
        }
    }
    if (sep == nullptr) {
        rl_log_err("invalid env\n");
        return 0;
    }
    const auto name_len = static_cast<std::size_t>(sep - line);
    const std::size_t value_len = len - name_len - 1;
    if (name_len >= static_cast<std::size_t>(ENV_NAME_SIZE)) {
        rl_log_err("env name too long\n");
        return 0;
    }
    if (value_len >= static_cast<std::size_t>(ENV_VALUE_SIZE)) {
        rl_log_err("env value too long\n");
        return 0;
    }
    char name[ENV_NAME_SIZE] = {};
    char value[ENV_VALUE_SIZE] = {};
    std::memcpy(name, line, name_len);
    std::memcpy(value, sep + 1, value_len);
    rl_log_debug("pvar:%s pval:%s\n", name, value);

    env_info &entry = table[count];
    if (is_text_name(name)) {
        store_text(entry, name, value);
        return 1;
    }
    if (is_mtd_name(name)) {
        unsigned start = 0;
        unsigned end = 0;
        if (std::sscanf(value, "%x,%x", &start, &end) == EOF) {
            return 0;
        }
        std::memset(&entry, 0, sizeof entry);
        std::memcpy(entry.name, name, name_len);
        entry.value.mtd.start = start;
        entry.value.mtd.end = end;
        return 1;
    }
    return 0;
}

// Adds name/value at count when there is room. Returns the new count.
int add_entry(env_info *table, int count, const char *name, const char *value) {
    if (count >= ENV_TABLE_ENTRIES) {
        rl_log_err("env data too many\n");
        return count;
    }
    store_text(table[count], name, value);
    rl_log_debug("%s:%s\n", name, value);
    return count + 1;
}

}  // namespace

int env_table_add_dump(std::FILE *dump, env_info *table, int count) {
    if (dump == nullptr || table == nullptr) {
        return count;
    }
    char line[ENV_LINE_SIZE] = {};
    std::size_t len = 0;
    bool too_long = false;
    for (int c = std::fgetc(dump); c != EOF; c = std::fgetc(dump)) {
        if (c == '\n') {
            count += handle_line(line, len, too_long, table, count);
            std::memset(line, 0, sizeof line);
            len = 0;
            too_long = false;
        } else if (len < static_cast<std::size_t>(ENV_LINE_SIZE - 1)) {
            line[len++] = static_cast<char>(c);
        } else {
            too_long = true;
        }
    }
    return count;
}

int read_device_env(env_info *table) {
    if (table == nullptr) {
        return -1;
    }
    std::memset(table, 0, sizeof(env_info) * ENV_TABLE_ENTRIES);

    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "/tmp/bin/cat %s > %s", kEnvDumpPath, kEnvCopyPath);
    if (tmp_claim(kEnvCopyPath, TMP_CLAIM_FILE, 0644) < 0 ||
        run_until_file(cmd, kEnvCopyPath) < 0) {
        return -1;
    }
    std::FILE *dump = std::fopen(kEnvCopyPath, "r");
    if (dump == nullptr) {
        return -88;
    }
    int count = env_table_add_dump(dump, table, 0);
    std::fclose(dump);

    count = env_table_add_versions(table, count, "");

    std::snprintf(cmd, sizeof cmd, "echo %s > %s", ENV_SOFTWARE_VERSION_LINE, kVerSoftwarePath);
    if (tmp_claim(kVerSoftwarePath, TMP_CLAIM_FILE, 0644) < 0 ||
        run_until_file(cmd, kVerSoftwarePath) < 0) {
        return -1;
    }
    std::FILE *ver = std::fopen(kVerSoftwarePath, "r");
    if (ver == nullptr) {
        return -88;
    }
    char line[149] = {};
    const bool got = std::fgets(line, sizeof line, ver) != nullptr;
    std::fclose(ver);
    return got ? env_table_add_software(table, count, line) : -88;
}

int env_table_add_versions(env_info *table, int count, const char *root) {
    struct VersionSource {
        const char *key;
        const char *file;
    };
    static constexpr VersionSource kSources[] = {
        {"RomVersion", "/app/version.conf"},
        {"Mtd6Version", "/app/version.conf"},
        {"Mtd5Version", "/basic/version.conf"},
        {"Mtd0Version", "/version.conf"},
    };
    for (const auto &src : kSources) {
        char path[256];
        std::snprintf(path, sizeof path, "%s%s", root, src.file);
        char value[ENV_VALUE_SIZE] = {};
        if (read_profile_string("Version", src.key, value, ENV_VALUE_SIZE, nullptr, path) == 1) {
            count = add_entry(table, count, src.key, value);
        }
    }
    return count;
}

int env_table_add_software(env_info *table, int count, const char *line) {
    char text[149] = {};
    std::snprintf(text, sizeof text, "%s", line);
    char *comma = std::strchr(text, ',');
    if (comma == nullptr) {
        return -88;
    }
    *comma = '\0';
    add_entry(table, count, "Mtd1Version", text);
    return 0;
}

int get_mtd_info(const env_info *table, const char *name, std::uint32_t *index) {
    if (table == nullptr || name == nullptr || index == nullptr) {
        return -1;
    }
    const std::size_t len = std::strlen(name);
    for (int i = 0; i < ENV_TABLE_ENTRIES; ++i) {
        const std::size_t entry_len = strnlen(table[i].name, ENV_NAME_SIZE);
        if (entry_len == len && std::memcmp(table[i].name, name, len) == 0) {
            *index = static_cast<std::uint32_t>(i);
            return 0;
        }
    }
    return -1;
}
