// rompack tool: the names of the upgrader's codes, from its own tables.
#include "code_name.h"

#include "driver/results.h"
#include "rompack/upd_msg.h"

namespace rompack {

std::string code_name(std::int32_t code) {
    if (const char *name = update_msg_name(code)) {
        return name;
    }
    if (const upgrader_result_info *result = upgrader_result_find(code)) {
        return result->name;
    }
    return std::to_string(code);
}

}  // namespace rompack
