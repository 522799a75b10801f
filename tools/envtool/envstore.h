// The boot environment read through its layout and written back in its
// format: the current copy's variables in, and out the one copy that must be
// written (a redundant environment: the copy that is not current, verified,
// then the old copy's flag cleared).
#pragma once

#include <string>
#include <vector>

#include "blockio.h"
#include "envblock.h"
#include "envlayout.h"

namespace envtool {

// The exit status with what to say on standard error.
struct Outcome {
    int status = 0;                     // 0 success, 1 the block or the write failed, 2 usage
    std::string error;                  // the failure, when status is not 0
    std::vector<std::string> warnings;  // said whatever the status
};

// What the environment is read for: print and dump refuse a block without a
// valid copy; set starts from an empty environment then (with a warning), so
// that a block left erased or torn is rebuilt by the next change; print
// --copies only looks at the copies.
enum class Intent { show, change, inspect };

struct Loaded {
    Layout layout;  // as read: its devices the inputs, its size resolved
    Images images;  // the inputs' bytes
    Reading reading;
    Environment env;              // the variables in force (empty when none)
    std::string found_elsewhere;  // read in the other format under --force: which
    bool started_empty = false;   // no valid copy in the input: set starts from nothing
    bool force = false;           // --force: replace what the output holds regardless
};

// Reads the environment. layout names the inputs: configured, or (configured
// false) one copy whose device is the input, the format then read off the
// block (detect). config names the configuration file for messages. A block
// that has no valid copy in the configured format but reads valid in the
// other is refused (status 1, saying what was found and what to configure);
// with force its variables are taken.
Outcome load_env(const Layout &layout, bool configured, const std::string &config, Intent intent,
                 bool force, Loaded &loaded);

// Writes env in loaded's layout, copy k to outputs[k] (at the copy's offset).
// A plain file gets the input's bytes with the change made; an MTD device
// only the erase blocks of the copy written (a redundant environment: the
// copy that is not current on that device, or copy 0 when neither is valid,
// written active and verified, then the old copy's flag byte cleared with a
// one-byte write). An input without a valid copy is not written over an MTD
// device that holds a valid environment of its own (the input is then not a
// true copy of it: a dump cut short by a full /tmp, say), unless forced.
// Termination signals are held (hold begun) from the first
// erase until the verified write and the flag byte are done; the caller ends
// the hold, after it has said what happened.
Outcome store_env(const Environment &env, const Loaded &loaded,
                  const std::vector<std::string> &outputs, SignalHold &hold,
                  const Observer *observer = nullptr);

// The copies of loaded, one line each: where, valid or why not, the flag,
// and which is current.
std::string copies_text(const Loaded &loaded);

}  // namespace envtool
