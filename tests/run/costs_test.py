#!/usr/bin/env python3
"""A fresh build folder starts its slow cases first: tools/ci/costs.py gives it
the costs of the runs before, which ctest orders a parallel run by, and leaves
a folder that has its own alone.

    costs_test.py COSTS_PY"""
import os
import re
import subprocess
import sys
import tempfile

COSTS_PY = os.path.abspath(sys.argv[1])
DATA = os.path.join('Testing', 'Temporary', 'CTestCostData.txt')


def folder(root, names):
    """A ctest folder whose cases, declared in this order, each end at once."""
    os.makedirs(root)
    with open(os.path.join(root, 'CTestTestfile.cmake'), 'w', encoding='utf-8') as f:
        f.writelines(f'add_test({name} "true")\n' for name in names)
    return root


def started(root):
    out = subprocess.run(['ctest', '--test-dir', root, '-j2'], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    return re.findall(r'Start +\d+: (\S+)', out)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        costs = os.path.join(tmp, 'costs.txt')
        with open(costs, 'w', encoding='utf-8') as f:
            f.write('system/countdown_60 64\nsystem/renamed_long_ago 30\nunit/pause 5\n')
        names = ['unit/quick', 'unit/pause', 'system/countdown_60']
        fresh = folder(os.path.join(tmp, 'fresh'), names)
        subprocess.run([sys.executable, COSTS_PY, 'seed', costs, fresh], check=True)
        order = started(fresh)
        if order != ['system/countdown_60', 'unit/pause', 'unit/quick']:
            failures.append(f'a fresh folder starts {order}, not the slowest first')
        # A folder with costs of its own keeps them: its runs know better.
        known = folder(os.path.join(tmp, 'known'), names)
        os.makedirs(os.path.dirname(os.path.join(known, DATA)))
        own = 'unit/quick 1 9\n---\n'
        with open(os.path.join(known, DATA), 'w', encoding='utf-8') as f:
            f.write(own)
        subprocess.run([sys.executable, COSTS_PY, 'seed', costs, known], check=True)
        order = started(known)
        if order[0] != 'unit/quick':
            failures.append(f'a folder with its own costs starts {order}, not by its own costs')
        # Written back: the slow cases of the folders, the longest of each, for the file.
        out = subprocess.run([sys.executable, COSTS_PY, 'write', fresh, known], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        lines = out.splitlines()
        if not lines or not lines[0].startswith('system/countdown_60 '):
            failures.append(f'write prints {lines}, not the slowest case first')
        bad = os.path.join(tmp, 'bad.txt')
        with open(bad, 'w', encoding='utf-8') as f:
            f.write('system/countdown_60\n')
        r = subprocess.run([sys.executable, COSTS_PY, 'seed', bad, folder(os.path.join(tmp, 'other'), names)],
                           stderr=subprocess.PIPE, text=True)
        if r.returncode == 0 or 'bad.txt:1' not in r.stderr:
            failures.append(f'a line without its seconds is not named: {r.returncode} {r.stderr!r}')
    if failures:
        sys.exit('\n'.join(failures))
    print('a fresh folder starts the slowest cases first; a folder keeps its own costs')


main()
