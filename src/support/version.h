// Support layer: the version text this build of the upgrader reports about
// itself and compares with a pack's upgrader tool. It is compiled into one
// file (version.cpp), so that a build with another text relinks the program
// instead of compiling the whole tree again.
#pragma once

// The text, such as "1.0.0.48"; never null.
[[nodiscard]] const char *upgrader_version_text();
