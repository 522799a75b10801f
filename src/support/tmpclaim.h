// Support layer: making a path in /tmp the run's own before the run writes
// there. /tmp is open to every process of the phone, and cp and shell
// redirection keep the owner and mode of a file or directory that already
// stands at their target (and follow a link there): what another user put at
// a path that the run later runs or reads back would stay that user's.
#pragma once

#include <sys/types.h>

enum tmp_claim_kind_e {
    TMP_CLAIM_FILE,  // a regular file
    TMP_CLAIM_DIR,   // a directory (with what the run copies into it)
};

// Keeps what stands at path when it is the run's own: of the kind asked for,
// owned by this process's user and not writable by group or others. Anything
// else (another user's file, a link, something writable by others, the other
// kind) is removed, a directory with all it holds, and the file or directory
// is created fresh with mode, without following a link. Returns 0, or -1
// (logged at error level) when it could not be removed or made.
[[nodiscard]] int tmp_claim(const char *path, tmp_claim_kind_e kind, mode_t mode);

// True when what stands at path is the run's own, as tmp_claim keeps it: of
// the kind asked for, owned by this process's user and not writable by group
// or others; a link is not followed.
[[nodiscard]] bool tmp_is_own(const char *path, tmp_claim_kind_e kind);
