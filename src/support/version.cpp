// Support layer: the version text, given by the build as UPG_VERSION_TEXT.
#include "support/version.h"

const char *upgrader_version_text() {
    return UPG_VERSION_TEXT;
}
