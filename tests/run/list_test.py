#!/usr/bin/env python3
"""`./run test --list` in a fresh clone (no build folders) says that a build
comes first and exits 2; it once printed nothing and exited 0.

    list_test.py RUN"""
import subprocess
import sys
import tempfile

RUN = sys.argv[1]
with tempfile.TemporaryDirectory(prefix='list_test.') as root:
    proc = subprocess.run([RUN, 'test', '--shard', '1/2', '--list'], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True,
                          env={'PATH': '/usr/bin:/bin', 'UPG_BUILD_ROOT': root})
problems = []
if proc.returncode != 2:
    problems.append(f'exit status {proc.returncode}, not 2')
if proc.stdout:
    problems.append('a list on standard output: ' + proc.stdout[:200])
for text in ('not built yet', root + '/release', './run test'):
    if text not in proc.stderr:
        problems.append(f'the message lacks {text!r}: {proc.stderr!r}')
sys.exit('\n'.join(problems) if problems else 0)
