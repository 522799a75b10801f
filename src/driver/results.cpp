// Driver layer: the table of the run's results and the state words.
#include "driver/results.h"

#include "support/libupgrader.h"

namespace {

#define UPGRADER_RESULT_ROW(name, value, cause) {value, #name, cause},
constexpr upgrader_result_info kResults[] = {UPGRADER_RESULTS(UPGRADER_RESULT_ROW)};
#undef UPGRADER_RESULT_ROW

#define UPGRADER_STATE_ROW(name, shows) \
    { name, #name, shows }
constexpr upgrader_state_info kStates[] = {
    UPGRADER_STATE_ROW(LIBUPD_STATE_ORDINARY, UPGRADER_SHOWS_FAILURE_SCREEN),
    UPGRADER_STATE_ROW(LIBUPD_STATE_LOAD_FAILED, UPGRADER_SHOWS_FAILURE_SCREEN),
    UPGRADER_STATE_ROW(LIBUPD_STATE_KEEP_APPS, UPGRADER_SHOWS_FAILURE_SCREEN),
    UPGRADER_STATE_ROW(LIBUPD_STATE_KEEP_APPS_2, UPGRADER_SHOWS_FAILURE_SCREEN),
    UPGRADER_STATE_ROW(LIBUPD_STATE_AUTOP, UPGRADER_SHOWS_COUNTDOWN),
    UPGRADER_STATE_ROW(LIBUPD_STATE_AUTOP_LOAD_FAILED, UPGRADER_SHOWS_COUNTDOWN),
};
#undef UPGRADER_STATE_ROW

}  // namespace

std::span<const upgrader_result_info> upgrader_result_table() {
    return kResults;
}

const upgrader_result_info *upgrader_result_find(int code) {
    for (const upgrader_result_info &row : kResults) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

std::span<const upgrader_state_info> upgrader_state_table() {
    return kStates;
}

upgrader_failure_show_e upgrader_failure_shows(std::int32_t state) {
    for (const upgrader_state_info &row : kStates) {
        if (row.state == state) {
            return row.shows;
        }
    }
    return UPGRADER_SHOWS_NOTHING;
}
