"""Decodes header blocks written by hpack_interop_test with Python's hpack
package and checks every header against what the test expects.

Input lines: "S <table size>" starts a connection (a fresh decoder whose
SETTINGS_HEADER_TABLE_SIZE is that size), "B <hex>" is one header block,
"H <hex name> <hex value>" its headers in order, "E" ends the block.
Prints "ok <blocks>" and exits 0 when every block matched.
"""
import sys

from hpack import Decoder


def main(path):
    decoder = None
    blocks = 0
    wire = None
    expected = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            parts = line.split()
            if not parts:
                continue
            kind = parts[0]
            if kind == "S":
                decoder = Decoder()
                decoder.max_allowed_table_size = int(parts[1])
            elif kind == "B":
                wire = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
                expected = []
            elif kind == "H":
                value = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
                expected.append((bytes.fromhex(parts[1]), value))
            elif kind == "E":
                try:
                    got = [(bytes(k), bytes(v)) for k, v in decoder.decode(wire, raw=True)]
                except Exception as e:  # any decoder complaint is a failure
                    print("line %d: block %d: decoder error: %r" % (number, blocks, e))
                    return 1
                if got != expected:
                    for i, (g, x) in enumerate(zip(got, expected)):
                        if g != x:
                            print("line %d: block %d: header %d is %r, expected %r"
                                  % (number, blocks, i, g, x))
                            break
                    else:
                        print("line %d: block %d: %d headers, expected %d"
                              % (number, blocks, len(got), len(expected)))
                    return 1
                blocks += 1
    print("ok %d" % blocks)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
