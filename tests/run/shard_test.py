#!/usr/bin/env python3
"""The shards of `./run test --shard K/N` split every suite's cases: each case of
an unsharded run in exactly one shard, no case that an unsharded run lacks.

    shard_test.py RUN BUILD_ROOT

Lists the cases through `./run test --list`, which runs each suite's own ctest
selection with -N, from the build folders under BUILD_ROOT. ctest writes its
log even when it only lists, so it lists from a copy of the folders' test
files: the suites running beside this test keep their logs."""
import collections
import os
import shutil
import subprocess
import sys
import tempfile

RUN, SOURCE_ROOT = sys.argv[1], os.path.abspath(sys.argv[2])
BUILD_ROOT = tempfile.mkdtemp(prefix='shard_test.')


def copy_test_files():
    """Every CTestTestfile.cmake under SOURCE_ROOT's build folders, in place;
    they name the discovered cases' files by their absolute paths."""
    for variant in os.listdir(SOURCE_ROOT):
        top = os.path.join(SOURCE_ROOT, variant)
        if not os.path.isfile(os.path.join(top, 'CTestTestfile.cmake')):
            continue
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if d not in ('Testing', 'CMakeFiles')]
            if 'CTestTestfile.cmake' in files:
                target = os.path.join(BUILD_ROOT, os.path.relpath(folder, SOURCE_ROOT))
                os.makedirs(target, exist_ok=True)
                shutil.copy(os.path.join(folder, 'CTestTestfile.cmake'), target)


def cases(*args, shard_env=None):
    env = dict(os.environ, UPG_BUILD_ROOT=BUILD_ROOT)
    env.pop('UPG_SHARD', None)
    if shard_env:
        env['UPG_SHARD'] = shard_env
    proc = subprocess.run([RUN, 'test', '--list', *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if proc.returncode == 2 and 'not built yet' in proc.stderr:
        # Not every variant is built beside this one: listing says so.
        print('skipped: ' + proc.stderr.strip())
        sys.exit(77)
    if proc.returncode != 0:
        sys.exit(f'./run test --list exited {proc.returncode}: {proc.stderr.strip()}')
    return [line for line in proc.stdout.splitlines() if line]


def main():
    whole = cases()
    if not whole:
        # A build folder of another name than ./run's (release, asan, ...).
        print(f'skipped: no folder under {SOURCE_ROOT} is one that ./run test runs suites in')
        sys.exit(77)
    twice = [c for c, n in collections.Counter(whole).items() if n > 1]
    if twice:
        sys.exit('an unsharded run names a case twice: ' + twice[0])
    failures = []
    for n in (2, 3):
        shards = [cases('--shard', f'{k}/{n}') for k in range(1, n + 1)]
        together = collections.Counter(c for s in shards for c in s)
        missing = [c for c in whole if together[c] == 0]
        extra = [c for c in together if c not in set(whole)]
        repeated = [c for c, k in together.items() if k > 1]
        for what, found in (('in no shard', missing), ('not in the unsharded run', extra),
                            ('in more than one shard', repeated)):
            if found:
                failures.append(f'{n} shards: {len(found)} cases {what}, e.g. {found[0]}')
        if any(not s for s in shards):
            failures.append(f'{n} shards: a shard without a case')
    # The environment variable picks the same shard as the option.
    if cases(shard_env='2/2') != cases('--shard', '2/2'):
        failures.append('UPG_SHARD=2/2 lists other cases than --shard 2/2')
    if failures:
        sys.exit('\n'.join(failures))
    print(f'{len(whole)} cases; 2 and 3 shards each run every one exactly once')


try:
    copy_test_files()
    main()
finally:
    shutil.rmtree(BUILD_ROOT)
