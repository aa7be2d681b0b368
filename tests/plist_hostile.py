#!/usr/bin/env python3
"""Property-list files made to cost a reader or a writer far more than their size.

  plist_hostile.py check QVPLIST [--no-limit]
      Runs QVPLIST on each hostile file under an address-space limit (RLIMIT_AS, 384 MiB): each
      run must either print the file (status 0) or fail cleanly (status 1, one line on standard
      error naming the file and the reason), never die of a signal. --no-limit runs without the
      limit, for sanitizer builds, whose shadow memory no such limit leaves room for.
  plist_hostile.py memory QVPLIST
      Prints, for each file, its size, the peak resident memory of QVPLIST printing it, and the
      goal: ten times the size plus 16 MiB, plus the writer's 64 KiB chunk.
"""

import os
import resource
import struct
import subprocess
import sys
import tempfile

MIB = 1 << 20
LIMIT = 384 * MIB


def binary(objects, top=0, offset_size=None, ref_size=1, offsets=None):
    """A binary property list of the given encoded objects; offsets, when given, is the offset
    table itself (indexes into objects), so several entries can name one object."""
    body = bytearray(b"bplist00")
    places = []
    for obj in objects:
        places.append(len(body))
        body += obj
    table_at = len(body)
    entries = [places[i] for i in offsets] if offsets is not None else places
    if offset_size is None:
        offset_size = max(1, (max(entries).bit_length() + 7) // 8)
    if offset_size == 1 and len(set(entries)) == 1:
        body += bytes([entries[0]]) * len(entries)
    else:
        for entry in entries:
            body += entry.to_bytes(offset_size, "big")
    body += bytes(6) + bytes([offset_size, ref_size])
    body += struct.pack(">QQQ", len(entries), top, table_at)
    return bytes(body)


def counted(marker, n):
    if n < 15:
        return bytes([marker | n])
    return bytes([marker | 0xF, 0x12]) + struct.pack(">I", n)


def refs(values, size):
    return b"".join(v.to_bytes(size, "big") for v in values)


def doubling_chain(levels):
    """Arrays each holding the next twice, a boolean at the end: 2^levels leaves."""
    objects = [bytes([0xA2, i + 1, i + 1]) for i in range(levels)] + [b"\x09"]
    return binary(objects)


def doubling_dicts(levels, key_length):
    """Dictionaries each holding the next under two long keys, a boolean at the end."""
    objects = [bytes([0xD2, levels + 1 + 2 * i, levels + 2 + 2 * i, i + 1, i + 1])
               for i in range(levels)]
    objects.append(b"\x09")
    for i in range(levels):
        for side in "ab":
            key = (f"{side}{i}-" * key_length)[:key_length].encode()
            objects.append(counted(0x50, len(key)) + key)
    return binary(objects)


def table_naming_one_object(entries):
    """A top boolean named by every entry of a huge offset table, with the filler a count that
    large needs (every object takes a byte)."""
    head = bytearray(b"bplist00\x09") + bytes(entries - 1)
    table_at = len(head)
    head += bytes([8]) * entries
    head += bytes(6) + bytes([1, 1]) + struct.pack(">QQQ", entries, 0, table_at)
    return bytes(head)


def distinct_objects(n, encode):
    """An array of n distinct objects, encode(i) for each."""
    ref_size = max(1, ((n + 1).bit_length() + 7) // 8)
    top = counted(0xA0, n) + refs(range(1, n + 1), ref_size)
    return binary([top] + [encode(i) for i in range(n)], ref_size=ref_size)


def distinct_keys(n):
    """One dictionary of n keys, each a distinct short string, all naming one boolean."""
    ref_size = max(1, ((n + 2).bit_length() + 7) // 8)
    top = counted(0xD0, n) + refs(range(2, n + 2), ref_size) + refs([1] * n, ref_size)
    keys = []
    for i in range(n):
        key = i.to_bytes(4, "big").hex().encode()
        keys.append(counted(0x50, len(key)) + key)
    return binary([top, b"\x09"] + keys, ref_size=ref_size)


def xml_repeated(element, size, depth=0, encoding=b"UTF-8"):
    """An XML document of element repeated to about size bytes, inside depth arrays."""
    head = b'<?xml version="1.0" encoding="%s"?>\n<plist version="1.0">\n' % encoding
    opening, closing = b"<array>" * max(depth, 1), b"</array>" * max(depth, 1)
    count = max(1, (size - len(head) - len(opening) - len(closing)) // len(element))
    return head + opening + element * count + closing + b"\n</plist>\n"


def xml_keys(size):
    entries = []
    total = 0
    i = 0
    while total < size:
        entry = b"<key>%x</key><true/>" % i
        entries.append(entry)
        total += len(entry)
        i += 1
    return b"<plist><dict>" + b"".join(entries) + b"</dict></plist>"


# Each case is made only when it runs, so that the memory of this script, which a child started
# from it counts as its own until it execs, stays small.
def check_cases():
    """Files for the limit check, and whether each must print (True) or may fail cleanly."""
    return [
        ("doubling-chain-23.plist", lambda: doubling_chain(23), True),
        ("doubling-dicts-long-keys.plist", lambda: doubling_dicts(20, 60), True),
        ("true-nested-500-4MB.plist", lambda: xml_repeated(b"<true/>", 4 * MIB, 500), True),
        ("table-naming-one-object.plist", lambda: table_naming_one_object(31_000_000), True),
        ("empty-dicts-40MB.plist", lambda: xml_repeated(b"<dict/>", 40 * MIB), True),
        ("strings-60MB.plist", lambda: xml_repeated(b"<string>a</string>", 60 * MIB), False),
        # Read by expat: the fast reader takes UTF-8 only.
        ("latin-1-strings-60MB.plist",
         lambda: xml_repeated(b"<string>\xe9</string>", 60 * MIB, 0, b"ISO-8859-1"), False),
        ("distinct-empty-strings.plist",
         lambda: distinct_objects(6_000_000, lambda i: b"\x50"), False),
    ]


def memory_cases():
    return [
        ("doubling chain, 23 levels", lambda: doubling_chain(23)),
        ("doubling dictionaries, long keys", lambda: doubling_dicts(20, 60)),
        ("<true/> 500 deep, 4 MiB", lambda: xml_repeated(b"<true/>", 4 * MIB, 500)),
        ("offset table naming one boolean 31M times", lambda: table_naming_one_object(31_000_000)),
        ("XML <true/> x N, 32 MiB", lambda: xml_repeated(b"<true/>", 32 * MIB)),
        ("XML <integer>1</integer> x N, 32 MiB",
         lambda: xml_repeated(b"<integer>1</integer>", 32 * MIB)),
        ("XML <string/> x N, 32 MiB", lambda: xml_repeated(b"<string/>", 32 * MIB)),
        ("XML <array/> x N, 32 MiB", lambda: xml_repeated(b"<array/>", 32 * MIB)),
        ("XML <dict/> x N, 32 MiB", lambda: xml_repeated(b"<dict/>", 32 * MIB)),
        ("XML one dict of short keys, 32 MiB", lambda: xml_keys(32 * MIB)),
        ("binary: 4M distinct empty strings",
         lambda: distinct_objects(4_000_000, lambda i: b"\x50")),
        ("binary: 4M distinct integers",
         lambda: distinct_objects(4_000_000, lambda i: b"\x12" + struct.pack(">I", i))),
        ("binary: 4M distinct empty arrays",
         lambda: distinct_objects(4_000_000, lambda i: b"\xA0")),
        ("binary: 4M distinct empty dicts",
         lambda: distinct_objects(4_000_000, lambda i: b"\xD0")),
        ("binary: one dict of 2M distinct keys", lambda: distinct_keys(2_000_000)),
        ("XML <string>a</string> x N, 32 MiB", lambda: xml_repeated(b"<string>a</string>", 32 * MIB)),
        ("XML <array><true/></array> x N, 32 MiB",
         lambda: xml_repeated(b"<array><true/></array>", 32 * MIB)),
        ("XML <dict><key/><true/></dict> x N, 32 MiB",
         lambda: xml_repeated(b"<dict><key/><true/></dict>", 32 * MIB)),
        ("XML <data>AA==</data> x N, 32 MiB", lambda: xml_repeated(b"<data>AA==</data>", 32 * MIB)),
        ("XML <real>1</real> x N, 32 MiB", lambda: xml_repeated(b"<real>1</real>", 32 * MIB)),
        ("binary: 4M distinct one-letter strings",
         lambda: distinct_objects(4_000_000, lambda i: b"\x51" + bytes([65 + i % 26]))),
        ("binary: 4M distinct UTF-16 letters",
         lambda: distinct_objects(4_000_000, lambda i: b"\x61\x00" + bytes([65 + i % 26]))),
        ("binary: 4M distinct one-byte data",
         lambda: distinct_objects(4_000_000, lambda i: b"\x41" + bytes([i % 256]))),
        ("binary: 4M distinct dates",
         lambda: distinct_objects(4_000_000, lambda i: b"\x33" + struct.pack(">d", i))),
    ]


def write_case(path, make):
    content = make()
    with open(path, "wb") as out:
        out.write(content)
    return len(content)


def run(qvplist, path, limit):
    def limited():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    with open(os.devnull, "wb") as sink:
        child = subprocess.Popen([qvplist, path], stdout=sink, stderr=subprocess.PIPE,
                                 preexec_fn=limited)
        err = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, err.decode("utf-8", "backslashreplace"), usage.ru_maxrss * 1024


def check(qvplist, limit):
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, make, must_print in check_cases():
            path = os.path.join(folder, name)
            write_case(path, make)
            status, err, _ = run(qvplist, path, limit)
            lines = err.splitlines()
            clean = (status == 0 and not err) or (
                status == 1 and len(lines) == 1 and lines[0].startswith(f"qvplist: {path}: "))
            if not clean or (must_print and status != 0):
                print(f"FAIL {name}: status {status}, standard error {err!r}")
                failures += 1
            else:
                print(f"ok   {name}: status {status} {err.strip()}")
    return 1 if failures else 0


def memory(qvplist):
    print(f"{'file':45} {'size':>10} {'peak RSS':>10} {'goal':>10}  ratio of goal")
    worst = 0.0
    with tempfile.TemporaryDirectory() as folder:
        for name, make in memory_cases():
            path = os.path.join(folder, "file.plist")
            size = write_case(path, make)
            status, err, peak = run(qvplist, path, None)
            goal = 10 * size + 16 * MIB + 64 * 1024
            worst = max(worst, peak / goal)
            note = "" if status == 0 else f"  (status {status}: {err.strip()})"
            print(f"{name:45} {size / MIB:8.1f}MB {peak / MIB:8.1f}MB {goal / MIB:8.1f}MB"
                  f"  {peak / goal:.2f}{note}")
    print(f"worst: {worst:.2f} of the goal")
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        return check(argv[2], None if "--no-limit" in argv[3:] else LIMIT)
    if len(argv) == 3 and argv[1] == "memory":
        return memory(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
