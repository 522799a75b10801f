// ROM pack layer: the table of update message codes and the log routine.
#include "rompack/upd_msg.h"

#include "support/rl_log.h"

namespace {

#define UPD_MSG_ROW(name, value, text, meaning) {value, #name, text, meaning},
constexpr update_msg_info kCodes[] = {UPD_MSG_CODES(UPD_MSG_ROW)};
#undef UPD_MSG_ROW

}  // namespace

std::span<const update_msg_info> update_msg_table() {
    return kCodes;
}

const update_msg_info *update_msg_find(std::int32_t code) {
    for (const update_msg_info &row : kCodes) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

const char *update_msg_name(std::int32_t code) {
    const update_msg_info *row = update_msg_find(code);
    return row != nullptr ? row->name : nullptr;
}

void update_msg_printf(std::int32_t code) {
    const update_msg_info *row = update_msg_find(code);
    if (row != nullptr && row->text != nullptr) {
        rl_log_err("%s\n", row->text);
    }
}
