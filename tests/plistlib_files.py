#!/usr/bin/env python3
"""Property-list files written and read by Python's plistlib, an independent implementation.

  plistlib_files.py write DIR
      Writes every case below as DIR/NAME.xml and DIR/NAME.bin, each with NAME.xml.expected /
      NAME.bin.expected: a dump of the value a correct reader gives for that file (see dump());
      and DIR/files, the names of the files written (NAME.xml, NAME.bin), one a line.
  plistlib_files.py check-xml QVPLIST DIR
      Runs QVPLIST on every file in DIR, reads its XML output back with plistlib and compares it
      with the value written (dates to the second); and checks that a malformed file is named on
      standard error with exit status 1.

The dump is one line per value, identical bytes for identical values:
  dict N / key HEX        a dictionary of N entries, in file order; each key as UTF-8 hex
  array N                 an array of N elements
  string HEX / data HEX   UTF-8 text, raw bytes, in hex
  int DECIMAL / bool 0|1
  real HEX / date HEX     the IEEE-754 double's bits (date: seconds since 2001-01-01 UTC);
                          every NaN is "real nan"
"""

import datetime
import os
import plistlib
import struct
import subprocess
import sys

EPOCH = datetime.datetime(2001, 1, 1)


def cases():
    shared = ["shared", 1]
    return {
        "kinds": {
            "String": "text",
            "Integer": -7,
            "Real": 2.5,
            "Zero": 0.0,
            "True": True,
            "False": False,
            "Date": datetime.datetime(2024, 2, 29, 12, 30, 45),
            "Data": b"\x00\x01\xfe\xff",
            "Array": ["a", 1, [], {}],
            "Dictionary": {"nested": {"deeper": [True]}},
        },
        "integers": [
            0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
            2**63 - 1, 2**63, 2**64 - 1, -(2**31), -(2**63),
        ],
        # No 0.0 beside -0.0: plistlib's binary writer stores equal numbers once.
        "reals": [
            -0.0, 0.1, 1.5, -2.75, 1e308, 5e-324, 2.2250738585072014e-308,
            float("inf"), float("-inf"), float("nan"), 123456789.123456789,
        ],
        "dates": [
            datetime.datetime(1900, 1, 1),
            datetime.datetime(1900, 1, 1, 0, 0, 0, 500000),
            datetime.datetime(1969, 12, 31, 23, 59, 59, 999999),
            datetime.datetime(1970, 1, 1),
            datetime.datetime(2000, 12, 31, 23, 59, 59, 250000),
            datetime.datetime(2001, 1, 1),
            datetime.datetime(2001, 1, 1, 0, 0, 0, 1),
            datetime.datetime(2038, 1, 19, 3, 14, 8),
            datetime.datetime(2100, 12, 31, 23, 59, 59, 123456),
        ],
        "strings": [
            "", "a", "plain ASCII text longer than fifteen characters",
            "\u00e9t\u00e9", "\u263a", "\U0001f600", "mixed \u00fc \u4e2d \U0001f680 end",
            "markup <&> \"quotes\" 'apostrophes' ]]>", "tab\tand\nnewline",
            "\u4e2d" * 40, "\ufeffbyte-order mark first",
        ],
        "unicode_keys": {
            "\u043a\u043b\u044e\u0447": 1, "\u9375": 2, "\U0001f511 key": 3, "caf\u00e9": 4,
            "": 5, "a<b&c": 6,
        },
        "data": [b"", bytes(range(256)), bytes(range(256)) * 8],
        "empty_dict": {},
        "empty_array": [],
        "nesting": nested(200),
        "shared": [shared, shared, {"again": shared}],
        # More than 65,536 objects and bytes: references and offsets wider than two bytes.
        "large": [{"index": i, "name": "item %d" % i} for i in range(25000)],
        "top_string": "only a string",
        "top_integer": -(2**63),
    }


def nested(depth):
    value = "bottom"
    for level in range(depth):
        value = [value] if level % 2 else {"level": value}
    return value


def seconds(date, xml):
    # plistlib's XML holds whole seconds; its binary form the exact difference as a double.
    if xml:
        date = date.replace(microsecond=0)
    return (date - EPOCH).total_seconds()


def dump(value, xml, out):
    if isinstance(value, bool):
        out.append("bool %d" % value)
    elif isinstance(value, int):
        out.append("int %d" % value)
    elif isinstance(value, float):
        out.append("real nan" if value != value else "real " + struct.pack(">d", value).hex())
    elif isinstance(value, str):
        out.append("string " + value.encode("utf-8").hex())
    elif isinstance(value, bytes):
        out.append("data " + value.hex())
    elif isinstance(value, datetime.datetime):
        out.append("date " + struct.pack(">d", seconds(value, xml)).hex())
    elif isinstance(value, dict):
        out.append("dict %d" % len(value))
        for key, item in value.items():
            out.append("key " + key.encode("utf-8").hex())
            dump(item, xml, out)
    elif isinstance(value, list):
        out.append("array %d" % len(value))
        for item in value:
            dump(item, xml, out)
    else:
        raise TypeError(type(value))
    return out


def write(directory):
    os.makedirs(directory, exist_ok=True)
    written = []
    for name, value in cases().items():
        for ext, fmt in (("xml", plistlib.FMT_XML), ("bin", plistlib.FMT_BINARY)):
            path = os.path.join(directory, name + "." + ext)
            with open(path, "wb") as f:
                plistlib.dump(value, f, fmt=fmt, sort_keys=False)
            with open(path + ".expected", "w") as f:
                f.write("\n".join(dump(value, ext == "xml", [])) + "\n")
            written.append(name + "." + ext)
    with open(os.path.join(directory, "files"), "w") as f:
        f.write("".join(name + "\n" for name in written))


def check_xml(qvplist, directory):
    failures = 0
    for name, value in cases().items():
        expected = dump(value, True, [])
        for ext in ("xml", "bin"):
            path = os.path.join(directory, name + "." + ext)
            run = subprocess.run([qvplist, path], capture_output=True)
            if run.returncode != 0:
                print("%s: qvplist failed: %s" % (path, run.stderr.decode()), file=sys.stderr)
                failures += 1
                continue
            got = dump(plistlib.loads(run.stdout), True, [])
            if got != expected:
                print("%s: plistlib reads qvplist's XML as a different value" % path,
                      file=sys.stderr)
                failures += 1

    bad = os.path.join(directory, "malformed.plist")
    with open(bad, "w") as f:
        f.write("<plist><integer>12abc</integer></plist>\n")
    run = subprocess.run([qvplist, bad], capture_output=True)
    want = 'qvplist: %s: line 1: integer "12abc" is not a number\n' % bad
    if run.returncode != 1 or run.stdout or run.stderr.decode() != want:
        print("malformed file: status %d, stderr %r" % (run.returncode, run.stderr),
              file=sys.stderr)
        failures += 1
    return failures


def main(argv):
    if len(argv) == 3 and argv[1] == "write":
        write(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "check-xml":
        return 1 if check_xml(argv[2], argv[3]) else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
