// rompack tool: the names of the upgrader's codes, from its own tables.
#pragma once

#include <cstdint>
#include <string>

namespace rompack {

// The name of an update message code or a run's result ("UPD_MSG_MTD_OPEN_ERR",
// "UPGRADER_MTD_CONFIG_FAILED"), from the upgrader's tables; the number for
// any other value.
std::string code_name(std::int32_t code);

}  // namespace rompack
