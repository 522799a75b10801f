// A pack module that reaches up into the flash layer: the layer check must
// refuse this folder.
#include "flash/mtd.h"
#include "support/rl_log.h"
