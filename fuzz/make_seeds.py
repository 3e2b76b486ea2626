#!/usr/bin/env python3
"""Usage: make_seeds.py DATA_DIR OUT_DIR

Seed inputs for the fuzz targets, made from the test corpora in DATA_DIR: HPACK header
blocks (whole, and cut into the frames of hpack_blocks_fuzzer's format), HTTP/2 frames
after a client's SETTINGS for the server transport, and every JSON file. One folder per
target under OUT_DIR, rewritten from scratch."""

import hashlib
import json
import os
import shutil
import struct
import sys

# Enough of each corpus to reach every construct, small enough to replay in seconds.
MAX_BLOCKS_PER_STORY = 8
MAX_STORIES_PER_FOLDER = 4


def write(out, target, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frame(ftype, flags, stream_id, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(
        ">I", stream_id) + payload


def pieces(block):
    """hpack_blocks_fuzzer's input for one header block: pieces of at most 127 bytes,
    the last one ending the block."""
    out = b""
    for at in range(0, max(len(block), 1), 127):
        piece = block[at:at + 127]
        last = at + 127 >= len(block)
        out += bytes([len(piece) | (0x80 if last else 0)]) + piece
    return out


def hpack(data_dir, out):
    root = os.path.join(data_dir, "hpack-test-case")
    for folder in sorted(os.listdir(root)):
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        stories = sorted(f for f in os.listdir(os.path.join(root, folder))
                         if f.startswith("story_") and f.endswith(".json"))
        for story in stories[:MAX_STORIES_PER_FOLDER]:
            with open(os.path.join(root, folder, story)) as f:
                cases = json.load(f).get("cases", [])
            blocks = [bytes.fromhex(c["wire"]) for c in cases if "wire" in c]
            blocks = blocks[:MAX_BLOCKS_PER_STORY]
            if not blocks:
                continue
            for b in blocks:
                write(out, "hpack_parser_fuzzer", b)
            write(out, "hpack_blocks_fuzzer", b"".join(pieces(b) for b in blocks))
            # A request on stream 1 whose header block is this story's first one.
            write(out, "server_transport_fuzzer",
                  b"\x00" + frame(4, 0, 0, b"") + frame(1, 0x5, 1, blocks[0]))


def frames(data_dir, out):
    root = os.path.join(data_dir, "http2-frame-test-case")
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(".json"):
                continue
            with open(os.path.join(path, name)) as f:
                wire = bytes.fromhex(json.load(f).get("wire", ""))
            write(out, "server_transport_fuzzer", b"\x01" + frame(4, 0, 0, b"") + wire)


def json_files(data_dir, out):
    for dirpath, _, names in sorted(os.walk(data_dir)):
        for name in sorted(names):
            if name.endswith(".json"):
                with open(os.path.join(dirpath, name), "rb") as f:
                    data = f.read()
                if len(data) <= 64 * 1024:
                    write(out, "json_fuzzer", data)


def main():
    data_dir, out = sys.argv[1], sys.argv[2]
    shutil.rmtree(out, ignore_errors=True)
    hpack(data_dir, out)
    frames(data_dir, out)
    json_files(data_dir, out)


if __name__ == "__main__":
    main()
