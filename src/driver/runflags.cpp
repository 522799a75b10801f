// Driver layer: storage of the run flags (see runflags.h). mtd_config and
// upgrader_tool_version live with the partition admission, which sets them.
#include "driver/runflags.h"

int kernel_support = 0;
int upgrader_kernel_only = 0;
int env_mtd_write = 0;
int config_mtd_write = 0;
