#!/usr/bin/env python3
"""tools/step.sh, the helper every step of ./run and its scripts runs through:
quiet when the command works; when it fails, one line naming the step, the
command, its exit status and the reason, and a nested step's own line taken as
the reason.

    step_test.py STEP_SH"""
import os
import subprocess
import sys
import tempfile

STEP_SH = os.path.abspath(sys.argv[1])


def step(prefix, *script):
    """Runs `step ...` lines in bash with STEP_PREFIX=prefix; returns (status, stdout, stderr)."""
    body = f'STEP_PREFIX={prefix}\n. {STEP_SH}\n' + '\n'.join(script)
    r = subprocess.run(['bash', '-c', body], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, cwd=tempfile.gettempdir())
    return r.returncode, r.stdout, r.stderr


CASES = [
    # name, script, status, the failure line (None: no output at all)
    ('a step that works says nothing',
     ['step "building" sh -c "echo progress; echo more >&2"'], 0, None),
    ('the reason is the last lines it printed',
     ['step "dumping the device tree" sh -c "echo noise; echo \'failed to find romfile\' >&2; exit 3"'], 3,
     'tool: dumping the device tree failed: sh -c "echo noise; echo \'failed to find romfile\' >&2; exit 3" '
     'exited 3: noise | failed to find romfile'),
    ('a compiler error is the reason, not ninja\'s closing line',
     ['step "building asan" sh -c "echo \'[1/9] x\'; echo \'a.cpp:3:1: error: expected ;\'; '
      'echo \'ninja: build stopped: subcommand failed.\'; exit 1"'], 1,
     'tool: building asan failed: sh -c "echo \'[1/9] x\'; echo \'a.cpp:3:1: error: expected ;\'; '
     'echo \'ninja: build stopped: subcommand failed.\'; exit 1" exited 1: a.cpp:3:1: error: expected ;'),
    ('a nested step\'s own line is the reason',
     ['inner() { local STEP_PREFIX=inner; step "dumping" sh -c "echo \'no rom\' >&2; exit 4"; }',
      'step "assembling the board" inner'], 4,
     'tool: assembling the board failed: inner exited 4: inner: dumping failed: '
     'sh -c "echo \'no rom\' >&2; exit 4" exited 4: no rom'),
    ('a command that prints nothing says so',
     ['step "checking" false'], 1, 'tool: checking failed: false exited 1: (it printed nothing)'),
]


def main():
    failures = []
    for name, script, status, line in CASES:
        got_status, out, err = step('tool', *script)
        last = err.splitlines()[-1] if err else None
        if got_status != status or out or last != line:
            failures.append(f'{name}:\n  status {got_status} (expected {status})\n  stdout {out!r}\n'
                            f'  stderr {err!r}\n  expected last line {line!r}')
    # A long output is kept, and the line after the failure says where.
    _, _, err = step('tool', 'step "long" sh -c "seq 1 20; exit 2"')
    lines = err.splitlines()
    if len(lines) != 2 or not lines[1].startswith('tool: (its whole output: '):
        failures.append(f'a long output: expected the failure line and where the log is, got {err!r}')
    else:
        log = lines[1][len('tool: (its whole output: '):-1]
        with open(log) as f:
            if f.read().split() != [str(i) for i in range(1, 21)]:
                failures.append('a long output: the log does not hold it')
        os.remove(log)
    if failures:
        sys.exit('\n'.join(failures))
    print(f'{len(CASES) + 1} cases hold')


main()
