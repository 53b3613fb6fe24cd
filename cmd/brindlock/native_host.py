#!/usr/bin/python3
"""The browser's side of the native-messaging host, for the window tests:
runs `<program> chrome-extension://…/` once, sends each JSON request given
as an argument in a frame (4-byte little-endian length, then the JSON), and
prints each answer's JSON on a line of its own."""
import json
import struct
import subprocess
import sys

prog, requests = sys.argv[1], sys.argv[2:]
frames = b"".join(struct.pack("<I", len(m)) + m for m in (r.encode() for r in requests))
out = subprocess.run([prog, "chrome-extension://brindlock-test/"], input=frames,
                     stdout=subprocess.PIPE, timeout=120).stdout
at = 0
while at + 4 <= len(out):
    (n,) = struct.unpack("<I", out[at:at + 4])
    at += 4
    print(json.dumps(json.loads(out[at:at + n]), ensure_ascii=True))
    at += n
