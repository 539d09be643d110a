#!/usr/bin/env python3
"""Golden table of strict base64 decoding: base64.b64decode(text, validate=True) for
strict and lenient encodings. Writes tests/fixtures/base64/strict.json: a list of
{"text", "hex"} where hex is the decoded bytes, or null when decoding fails."""
import base64
import binascii
import json
import pathlib
import random


def main():
    rng = random.Random(11)
    texts = ["", "QQ==", "QUI=", "QUJD", "QQ", "QUI", "Q", "QQ=", "QQ===", "Q===", "====",
             "QUJD=", "QUJD==", "QQ==QQ==", "QR==", "QUJ=", "QU==", "Q\nUJD", " QUJD", "QUJD ",
             "QUJD\n", "-_-_", "+/+/", "data:image/png;base64,QUJD", "QUJDé", "QUJD\x00",
             "QUJDRA", "=QUJD"]
    for n in range(1, 40):
        raw = bytes(rng.randrange(256) for _ in range(n))
        std = base64.b64encode(raw).decode()
        texts.append(std)
        texts.append(std.rstrip("="))  # unpadded
        texts.append(base64.urlsafe_b64encode(raw).decode())  # URL-safe alphabet
        texts.append(base64.encodebytes(raw * 20).decode())  # MIME lines of 76 characters
    cases = []
    seen = set()
    for t in texts:
        if t in seen:
            continue
        seen.add(t)
        try:
            out = base64.b64decode(t, validate=True).hex()
        except (binascii.Error, ValueError):
            out = None
        cases.append({"text": t, "hex": out})
    path = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "base64" / "strict.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(cases, indent=1) + "\n")


if __name__ == "__main__":
    main()
