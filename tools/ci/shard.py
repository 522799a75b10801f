#!/usr/bin/env python3
"""The ctest arguments that select shard K of N of one suite's cases.

    shard.py K N DIR CTEST-ARGS...

DIR is the build folder, CTEST-ARGS the suite's own selection (-L, -LE, -R, -E).
Prints the arguments to add, one a line: "-I" and the positions of the shard's
cases in the suite's own list, and "-FS" with the fixtures ctest must not pull in from other shards.
Prints nothing when the shard holds none of the suite's cases.

A case goes to the shard given by a hash of its name, so the split is the same
on every machine and a new case leaves the others where they were. Cases that
share a fixture with a single setup (a scenario and the checks of its report)
stay in one shard, the setup's. A fixture with several setups only gathers what
ran (the plan agreement reads the reports there are): a shard's gatherer reads
its own shard's reports, and ctest is told not to pull the others in."""
import json
import subprocess
import sys
import zlib


def listing(folder, args):
    out = subprocess.run(['ctest', '--test-dir', folder, '--show-only=json-v1', *args],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)['tests']


def props(test):
    found = {}
    for p in test.get('properties', []):
        value = p['value']
        found[p['name']] = value if isinstance(value, list) else [value]
    return found


def main():
    shard, shards, folder, args = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    every = listing(folder, [])
    setups = {}
    for t in every:
        for f in props(t).get('FIXTURES_SETUP', []):
            setups.setdefault(f, []).append(t['name'])
    gathering = sorted(f for f, names in setups.items() if len(names) > 1)
    # ctest -I counts the cases that its other options (-R, -E, -L, -LE) kept.
    chosen = []
    for position, t in enumerate(listing(folder, args), start=1):
        owner = t['name']
        for f in props(t).get('FIXTURES_REQUIRED', []):
            if len(setups.get(f, [])) == 1:
                owner = setups[f][0]
        if zlib.crc32(owner.encode()) % shards == shard - 1:
            chosen.append(position)
    if not chosen:
        return
    print('-I')
    print('0,0,0,' + ','.join(str(n) for n in sorted(chosen)))
    if gathering:
        print('-FS')
        print('^(' + '|'.join(gathering) + ')$')


main()
