#!/usr/bin/env python3
"""How long the slow cases take, so that a fresh build folder starts them first.

    costs.py seed FILE DIR...   give each DIR that has no ctest cost data yet the costs in FILE
    costs.py write DIR...       print the costs of the cases that took 2 s or more in the
                                last runs in DIR... (the longest of the folders), for FILE

ctest starts the cases of a parallel run in the order of their cost, which it
learns from the runs before in the same folder (Testing/Temporary/CTestCostData.txt).
A fresh folder has none: the cases start in the order they were declared, and a
one-minute scenario declared late ends the suite a minute after the others.
FILE (tools/ci/test-costs.txt) holds "NAME SECONDS" a line; a name that no
suite has is left alone by ctest, a case that FILE lacks counts as quick.
After a change to the slow cases, refresh it from a whole `./run test`:

    tools/ci/costs.py write build/* > tools/ci/test-costs.txt
"""
import os
import sys

DATA = os.path.join('Testing', 'Temporary', 'CTestCostData.txt')
# Cases quicker than this change no suite's end; leaving them out keeps the
# file short and a refresh's change readable.
SLOW_S = 2.0


def read_ctest(path):
    """NAME -> seconds, from ctest's own file: "NAME RUNS SECONDS" lines up to "---"."""
    costs = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if line == '---':
                break
            parts = line.split(' ')
            if len(parts) == 3:
                costs[parts[0]] = float(parts[2])
    return costs


def seed(file, folders):
    costs = []
    with open(file, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            parts = line.split()
            if len(parts) != 2:
                sys.exit(f'costs.py: {file}:{number}: "NAME SECONDS" expected, not {line.strip()!r}')
            costs.append(parts)
    for folder in folders:
        path = os.path.join(folder, DATA)
        if os.path.exists(path):
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            # One run behind each figure: ctest's own measurements soon outweigh it.
            f.writelines(f'{name} 1 {seconds}\n' for name, seconds in costs)
            f.write('---\n')


def write(folders):
    longest = {}
    for folder in folders:
        path = os.path.join(folder, DATA)
        if not os.path.isfile(path):
            continue
        for name, seconds in read_ctest(path).items():
            longest[name] = max(seconds, longest.get(name, 0.0))
    if not longest:
        sys.exit('costs.py: none of the folders has ctest cost data: run ./run test first')
    for name, seconds in sorted(longest.items(), key=lambda item: (-item[1], item[0])):
        if seconds >= SLOW_S:
            print(f'{name} {seconds:.0f}')


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == 'seed':
        seed(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 3 and sys.argv[1] == 'write':
        write(sys.argv[2:])
    else:
        sys.exit(__doc__.strip())


if __name__ == '__main__':
    main()
