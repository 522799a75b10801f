// Support layer: storage of the run flags (see runflags.h).
#include "support/runflags.h"

int kernel_support = 0;
int mtd_config = 0;
std::uint32_t upgrader_tool_version = 0;
int upgrader_kernel_only = 0;
int env_mtd_write = 0;
int config_mtd_write = 0;
int upgrader_differential_burn = 0;
std::int64_t pack_security_version = -1;
