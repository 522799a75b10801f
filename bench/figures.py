#!/usr/bin/env python3
"""Reads the testbed reports of bench/bench.sh and prints one figure.

  figures.py window REPORT          burn window from the strace lines in the run's log
  figures.py device-window REPORT mtdN   first erase request to the end of the last write, at the device
  figures.py spent REPORT [mtdN]    seconds the timing model actually spent (on mtdN)
  figures.py model REPORT ERASE_MS PAGE_MS [mtdN]   seconds the timing model spent (on mtdN)
  figures.py syscalls REPORT        system calls per erase block and per write block
  figures.py private-dirty REPORT   peak private dirty memory (KiB) the sampler saw
  figures.py collected REPORT       instructions callgrind collected
  figures.py callgrind-dump REPORT OUT   the callgrind profile the run wrote to stderr, into OUT
  figures.py top-functions ANNOTATE BLOCKS   the 8 costliest functions of callgrind_annotate's
                                    output, with their own instructions per block
  figures.py duration REPORT        seconds from the start of the run to the reboot
  figures.py blocks REPORT          erase blocks and write requests on the chip
  figures.py span REPORT mtdN       the burn at the device: mtdN's first request (read or
                                    erase) to the end of its last (write or read)
  figures.py read-ahead REPORT mtdN   seconds from mtdN's first read to its first erase
  figures.py tb-count LOG|-        guest instructions a qemu-arm log shows executed (-d
                                    in_asm,exec,nochain): each translation block's
                                    instruction count times its executions
  figures.py verified REPORT MTD    from the first erase to the end of the last read (the
                                    read-back after the last write), and that read-back
  figures.py ci FILE EXPR           over the lines of FILE (columns c[0], c[1], ...): the
                                    median of EXPR, its 95 % interval and the count

Exit status: 0 the figure was printed, 2 the report lacks what the figure needs.
"""
import json
import re
import sys
from collections import Counter

# strace -f -ttt -T -y: "PID TIME name(args) = result <duration>", also split into
# "<unfinished ...>" and "<... name resumed>" halves when processes interleave.
LINE = re.compile(r'^(?:\[pid\s+(\d+)\]\s+|(\d+)\s+)?(\d{9,}\.\d+) (.*)$')
CALL = re.compile(r'^(\w+)\((.*)\)\s+= (-?\d+|\?)(?: [A-Z]+ \(.*\))?(?: <([\d.]+)>)?$')
RESUMED = re.compile(r'^<\.\.\. (\w+) resumed>(.*)\)\s+= (-?\d+|\?).*?(?: <([\d.]+)>)?$')
MEMERASE = 'MEMERASE'
MEMGETINFO = 'MEMGETINFO'


def fail(text):
    print('figures: ' + text, file=sys.stderr)
    sys.exit(2)


def load(path):
    with open(path) as f:
        return json.load(f)


def log_lines(report):
    runs = report.get('runs') or []
    if not runs:
        fail('the report has no run')
    return runs[0].get('log', [])


def calls(report):
    """(pid, start, name, args, result, duration) of each system call traced."""
    pending = {}
    out = []
    for raw in log_lines(report):
        m = LINE.match(raw)
        if not m:
            continue
        # The first process's lines carry no PID until a second one is traced.
        pid, t, rest = m.group(1) or m.group(2) or 'first', float(m.group(3)), m.group(4)
        if rest.endswith('<unfinished ...>'):
            head = rest[: -len('<unfinished ...>')].rstrip()
            name = head.split('(', 1)[0]
            pending[pid] = (t, name, head[len(name) + 1:])
            continue
        r = RESUMED.match(rest)
        if r:
            start, name, args = pending.pop(pid, (t, r.group(1), ''))
            dur = float(r.group(4)) if r.group(4) else 0.0
            out.append((pid, start, name, args + r.group(2), r.group(3), dur))
            continue
        c = CALL.match(rest)
        if c:
            dur = float(c.group(4)) if c.group(4) else 0.0
            out.append((pid, t, c.group(1), c.group(2), c.group(3), dur))
    return out


def is_mtd_write(call):
    return call[2] in ('write', 'pwrite64') and re.match(r'^\d+</dev/mtd\d+>', call[3])


def burn_calls(report):
    """The calls of the burning process (the one that wrote most to flash) from
    its first erase to its last flash write."""
    cs = calls(report)
    writers = Counter(c[0] for c in cs if is_mtd_write(c))
    if not writers:
        fail('no flash write in the trace')
    pid = writers.most_common(1)[0][0]
    first = next((i for i, c in enumerate(cs)
                  if c[0] == pid and c[2] == 'ioctl' and MEMERASE in c[3]), None)
    if first is None:
        fail('no erase request in the trace')
    last = max((i for i, c in enumerate(cs) if c[0] == pid and is_mtd_write(c)), default=None)
    if last is None:
        fail('no flash write in the trace')
    return [c for c in cs[first:last + 1] if c[0] == pid]


def window(report):
    b = burn_calls(report)
    return b[-1][1] + b[-1][5] - b[0][1]


def describe(call):
    name, args = call[2], call[3]
    if name == 'ioctl':
        for req in (MEMERASE, MEMGETINFO):
            if req in args:
                return 'ioctl ' + req
        return 'ioctl'
    m = re.match(r'^\d+<([^>]*)>', args)
    target = m.group(1) if m else ''
    if target.startswith('/dev/mtd'):
        target = '/dev/mtdN'
    elif target.startswith('socket:') or target.startswith('UNIX'):
        target = 'socket'
    return name + (' ' + target if target else '')


def syscalls(report):
    """Per erase block and per write block: the calls between one and the next."""
    b = burn_calls(report)
    erase_idx = [i for i, c in enumerate(b) if c[2] == 'ioctl' and MEMERASE in c[3]]
    write_idx = [i for i, c in enumerate(b) if is_mtd_write(c)]
    # Erase phase: from one erase's geometry query to the next one's.
    erase_groups = Counter()
    starts = [i - 1 if i > 0 and MEMGETINFO in b[i - 1][3] else i for i in erase_idx]
    bounds = starts + [write_idx[0]]
    for a, z in zip(bounds, bounds[1:]):
        erase_groups.update(describe(c) for c in b[a:z])
    write_groups = Counter()
    wb = write_idx + [len(b)]
    for a, z in zip(wb, wb[1:]):
        write_groups.update(describe(c) for c in b[a:z])
    ne, nw = len(erase_idx), len(write_idx)
    fmt = lambda g, n: ', '.join('%s %.2f' % (k, v / n) for k, v in sorted(g.items()))
    print('erase blocks %d: %.2f calls each (%s)' % (ne, sum(erase_groups.values()) / ne,
                                                     fmt(erase_groups, ne)))
    print('write blocks %d: %.2f calls each (%s)' % (nw, sum(write_groups.values()) / nw,
                                                     fmt(write_groups, nw)))
    # What the burn may do: the geometry query and the erase, the write, each
    # log line's thread ID, standard output and syslog datagram, the panel.
    allowed = {'ioctl MEMGETINFO', 'ioctl MEMERASE', 'write /dev/mtdN', 'gettid',
               'sendto socket', 'write /dev/null', 'pwrite64 /dev/fb0'}
    extra = sorted((set(erase_groups) | set(write_groups)) - allowed)
    print('holds' if not extra else 'misses: ' + ', '.join(extra))


def span(part):
    """A partition's burn at the device, one formula for every burn: from its first
    request (a read or an erase) to the end of its last (a write or a read)."""
    starts = [t for t in (part.get('first_read_s'), part.get('first_erase_s')) if t is not None]
    ends = [t for t in (part.get('last_write_s'), part.get('last_read_s')) if t is not None]
    if not starts or not ends:
        fail('the device saw no request on the partition')
    return max(ends) - min(starts)


def median_ci(values):
    """The median and the distribution-free 95 % interval for it: the order
    statistics k and n + 1 - k, k the largest with P(Binomial(n, 1/2) < k) <= 2.5 %
    (n >= 6; fewer values give the whole range)."""
    from math import comb
    v = sorted(values)
    n = len(v)
    med = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    k, below = 0, 0.0
    while True:
        nxt = below + comb(n, k) / 2 ** n
        if nxt > 0.025:
            break
        below, k = nxt, k + 1
    lo, hi = (v[k - 1], v[n - k]) if k >= 1 else (v[0], v[-1])
    return med, lo, hi, n


def tb_count(stream):
    """Sums, over the "Trace" lines of a qemu log (one execution of the
    translation block at the guest address in the brackets' second field), the
    instruction count of that block: the lines of its "IN:" section, each one
    guest instruction at "0xADDR:". A block translated again (after a flush)
    counts with its size at the time it ran."""
    sizes, total, addr, n = {}, 0, None, 0
    for line in stream:
        c = line[:1]
        if c == 'T':
            if line.startswith('Trace '):
                a = line.split('/', 2)[1]
                size = sizes.get(a)
                if size is None:
                    fail('a translation block at 0x%s ran without its IN: section' % a)
                total += size
        elif c == 'I':
            if line.startswith('IN:'):
                addr, n = '', 0
        elif c == '0':
            if addr is not None and line.startswith('0x'):
                if n == 0:
                    addr = line[2:].split(':', 1)[0].lstrip('0') or '0'
                n += 1
        elif c == '\n' and addr is not None:
            if n:
                sizes[addr.rjust(8, '0')] = n
            addr, n = None, 0
    return total


def model_ms(report, erase_ms, page_ms, only=None):
    total = 0.0
    for name, part in report['flash'].items():
        if only and name != only:
            continue
        total += part['erases'] * erase_ms
        # Every write the upgrader and flashcp make is a whole number of pages.
        total += (part['bytes_written'] + 255) // 256 * page_ms
    return total


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    if sys.argv[1] == 'top-functions':
        rows = []
        for line in open(sys.argv[2]):
            m = re.match(r'^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$', line)
            if not m or 'PROGRAM TOTALS' in line:
                continue
            name = re.sub(r' \[.*$', '', m.group(2))   # the object, "[clone ...]"
            name = re.sub(r' \[.*$', '', name)
            name = name.split(':', 1)[1] if ':' in name.split('(', 1)[0] else name
            name = re.sub(r'\((?!anonymous).*\)$', '', name).replace('(anonymous namespace)::', '')
            rows.append('%s %.0f' % (name, int(m.group(1).replace(',', '')) / int(sys.argv[3])))
        print(', '.join(rows[:8]))
        return
    if sys.argv[1] == 'tb-count':
        print(tb_count(sys.stdin if sys.argv[2] == '-' else open(sys.argv[2])))
        return
    if sys.argv[1] == 'ci':
        rows = [[float(x) for x in l.split()] for l in open(sys.argv[2]) if l.strip()]
        vals = [eval(sys.argv[3], {}, {'c': c}) for c in rows]
        if not vals:
            fail('no rounds in ' + sys.argv[2])
        print('%.6f %.6f %.6f %d' % median_ci(vals))
        return
    what, report = sys.argv[1], load(sys.argv[2])
    if what == 'window':
        print('%.6f' % window(report))
    elif what == 'device-window':
        part = report['flash'][sys.argv[3]]
        if part.get('first_erase_s') is None or part.get('last_write_s') is None:
            fail('the device saw no erase and write on ' + sys.argv[3])
        print('%.6f' % (part['last_write_s'] - part['first_erase_s']))
    elif what == 'span':
        print('%.6f' % span(report['flash'][sys.argv[3]]))
    elif what == 'read-ahead':
        part = report['flash'][sys.argv[3]]
        if part.get('first_read_s') is None or part.get('first_erase_s') is None:
            fail('the device saw no read and erase on ' + sys.argv[3])
        print('%.6f' % (part['first_erase_s'] - part['first_read_s']))
    elif what == 'spent':
        only = sys.argv[3] if len(sys.argv) > 3 else None
        print('%.6f' % sum(p.get('model_s', 0) for n, p in report['flash'].items()
                           if not only or n == only))
    elif what == 'model':
        only = sys.argv[5] if len(sys.argv) > 5 else None
        print('%.6f' % (model_ms(report, float(sys.argv[3]), float(sys.argv[4]), only) / 1000))
    elif what == 'syscalls':
        syscalls(report)
    elif what == 'private-dirty':
        vals = [int(l.split()[1]) for l in log_lines(report)
                if l.startswith('bench-private-dirty ') and len(l.split()) == 2]
        if not vals:
            fail('the sampler saw no upgrader')
        print(max(vals))
    elif what == 'collected':
        for l in log_lines(report):
            m = re.search(r'Collected : ([\d,]+)', l)
            if m:
                print(m.group(1).replace(',', ''))
                return
        fail('callgrind reported nothing')
    elif what == 'callgrind-dump':
        lines = [l for l in log_lines(report) if not l.startswith('==')]
        start = next((i for i, l in enumerate(lines)
                      if l.startswith('# callgrind format') or l.startswith('version:')), None)
        if start is None:
            fail('the run wrote no callgrind profile')
        end = next((i for i in range(start, len(lines)) if lines[i].startswith('totals:')),
                   len(lines) - 1)
        with open(sys.argv[3], 'w') as out:
            out.write('\n'.join(lines[start:end + 1]) + '\n')
    elif what == 'verified':
        part = report['flash'][sys.argv[3]]
        if None in (part.get('first_erase_s'), part.get('last_write_s'), part.get('last_read_s')):
            fail('the device saw no erase, write and read on ' + sys.argv[3])
        print('%.6f %.6f' % (part['last_read_s'] - part['first_erase_s'],
                             part['last_read_s'] - part['last_write_s']))
    elif what == 'duration':
        print('%.6f' % report['runs'][0]['duration_s'])
    elif what == 'blocks':
        f = report['flash']
        print(sum(p['erases'] for p in f.values()), sum(p['writes'] for p in f.values()))
    else:
        fail('unknown figure ' + what)


if __name__ == '__main__':
    main()
