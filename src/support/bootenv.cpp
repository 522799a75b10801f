// Support layer: the boot environment writer. The environment partition is
// dumped afresh and the device's environment tool sets the variable in the
// dump and writes it back.
#include "support/bootenv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/rl_log.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"

namespace {
constexpr std::size_t kCommandSize = 256;
constexpr std::size_t kCommandOverhead = 27;  // the fixed words of the command

set_env_hook g_before_write = nullptr;  // do_set_env_before_write's hook
void *g_before_write_context = nullptr;
}  // namespace

void do_set_env_before_write(set_env_hook hook, void *context) {
    g_before_write = hook;
    g_before_write_context = context;
}

int do_set_env(const char *name, const char *value) {
    if (name == nullptr) {
        rl_log_err("penv_name NULL!\n");
        return -1;
    }
    if (value == nullptr) {
        rl_log_err("penv_value NULL!\n");
        return -1;
    }
    if (std::strlen(value) + std::strlen(name) + kCommandOverhead > kCommandSize - 1) {
        rl_log_err("env str too long!\n");
        return -1;
    }
    if (g_before_write != nullptr) {
        g_before_write(g_before_write_context);
    }
    char dump[] = "cat /dev/mtd3 > /tmp/mtd_env";
    // The callers go on without looking at the result: a variable that was
    // not written is said at error level here.
    if (tmp_claim(MTD_ENV_DUMP_PATH, TMP_CLAIM_FILE, 0644) < 0 || system_ex(dump, 3, 2) != 0) {
        rl_log_err("boot environment not read from %s; %s not written, the run goes on\n",
                   MTD_ENV_DEVICE, name);
        return -1;
    }
    char cmd[kCommandSize];
    int n = 0;
    if (value[0] != '\0') {
        n = std::snprintf(cmd, sizeof cmd, "%s set %s %s -i %s -o %s ", ENVTOOL_PATH, name, value,
                          MTD_ENV_DUMP_PATH, MTD_ENV_DEVICE);
    } else {
        n = std::snprintf(cmd, sizeof cmd, "%s set %s -i %s -o %s ", ENVTOOL_PATH, name,
                          MTD_ENV_DUMP_PATH, MTD_ENV_DEVICE);
    }
    // A command that does not fit would run cut short: refuse it instead.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof cmd) {
        rl_log_err("env str too long!\n");
        return -1;
    }
    if (system_return_check(run_shell(cmd, ShellLog::before_newline)) >= 0) {
        return 0;
    }
    rl_log_err("%s shellcmd failed!\n", cmd);
    rl_log_err("boot environment variable %s not written to %s, the run goes on\n", name,
               MTD_ENV_DEVICE);
    return -1;
}
