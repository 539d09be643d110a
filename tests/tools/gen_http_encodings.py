#!/usr/bin/python3
"""Compressed response bodies for the HTTP client's Content-Encoding tests.

Python's gzip and zlib modules are the oracle: each case holds the encoded body (base64) and
what a decoder must yield (the decoded text, base64) or that it must fail.

    /usr/bin/python3 tests/tools/gen_http_encodings.py > tests/fixtures/http/encodings.json
"""
import base64
import gzip
import io
import json
import random
import zlib


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def raw_deflate(data: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def gzip_named(data: bytes) -> bytes:
    out = io.BytesIO()
    with gzip.GzipFile(filename="body.txt", mode="wb", fileobj=out, mtime=1700000000) as f:
        f.write(data)
    return out.getvalue()


rng = random.Random(14)
words = [bytes(rng.choice(b"abcdefghij ") for _ in range(rng.randint(1, 12))) for _ in range(500)]
large = b" ".join(rng.choice(words) for _ in range(8000))
text = b"hello world\n" * 100

cases = [
    {"name": "gzip", "encoding": "gzip", "body": gzip.compress(text, mtime=0), "decoded": text},
    {"name": "x-gzip with a file name", "encoding": "x-gzip", "body": gzip_named(text),
     "decoded": text},
    {"name": "two gzip members", "encoding": "gzip",
     "body": gzip.compress(b"first,", mtime=0) + gzip.compress(b"second", mtime=0),
     "decoded": b"first,second"},
    {"name": "large gzip", "encoding": "GZIP", "body": gzip.compress(large, mtime=0),
     "decoded": large},
    {"name": "deflate (zlib framing)", "encoding": "deflate", "body": zlib.compress(large),
     "decoded": large},
    {"name": "raw deflate", "encoding": "deflate", "body": raw_deflate(text), "decoded": text},
    {"name": "empty gzip", "encoding": "gzip", "body": gzip.compress(b"", mtime=0),
     "decoded": b""},
]
good = gzip.compress(text, mtime=0)
bad_crc = bytearray(good)
bad_crc[-8] ^= 0xFF
bad_zlib = bytearray(zlib.compress(text))
bad_zlib[-1] ^= 0xFF
failures = [
    {"name": "gzip with a wrong CRC", "encoding": "gzip", "body": bytes(bad_crc)},
    {"name": "truncated gzip", "encoding": "gzip", "body": good[: len(good) // 2]},
    {"name": "not gzip at all", "encoding": "gzip", "body": b"plain text"},
    {"name": "deflate with a wrong checksum", "encoding": "deflate", "body": bytes(bad_zlib)},
]
for case in failures:
    # The oracle agrees that these cannot be decoded.
    try:
        if case["encoding"] == "gzip":
            gzip.decompress(case["body"])
        else:
            zlib.decompress(case["body"])
    except Exception:
        pass
    else:
        raise SystemExit("oracle decoded " + case["name"])
    case["decoded"] = None
for case in cases:
    if case["encoding"].lower() in ("gzip", "x-gzip"):
        assert gzip.decompress(case["body"]) == case["decoded"]

# Small on the wire, large once decoded: the body limit must count decoded bytes.
bomb = gzip.compress(b"\0" * (4 << 20), mtime=0)

print(json.dumps({
    "cases": [
        {"name": c["name"], "encoding": c["encoding"], "body": b64(c["body"]),
         "decoded": None if c["decoded"] is None else b64(c["decoded"])}
        for c in cases + failures
    ],
    "bomb": {"encoding": "gzip", "body": b64(bomb), "decoded_size": 4 << 20},
}, indent=1))
