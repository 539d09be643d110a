#!/usr/bin/env python3
"""Writes tests/fixtures/client_management/identity_digests.json: connection identity
fingerprints and key fingerprints computed by Python's hashlib over the identity's encoding
(fields sorted by name; each name and each value's JSON text prefixed by its byte length and
a colon). Run from the repository root; commit what it writes."""
import hashlib
import json

OUT = "tests/fixtures/client_management/identity_digests.json"


def feed(text):
    data = text.encode()
    return str(len(data)).encode() + b":" + data


def fingerprint(fields):
    message = b""
    for field in sorted(fields, key=lambda f: f["name"]):
        message += feed(field["name"])
        message += feed(json.dumps(field["value"], ensure_ascii=False, separators=(",", ":")))
    return hashlib.sha256(message).hexdigest()


def main():
    cases = [
        [],
        [{"name": "api_key", "secret": True, "value": "sk-test"}],
        [{"name": "base_url", "secret": False, "value": "https://x/v1"},
         {"name": "api_key", "secret": True, "value": "sk-test"},
         {"name": "timeout", "secret": False, "value": 30}],
        [{"name": "headers", "secret": False, "value": {"X-A": "1", "X-B": ["é", None, True]}}],
    ]
    out = {
        "identities": [{"fields": c, "fingerprint": fingerprint(c)} for c in cases],
        "keys": [{"key": k, "fingerprint": "sha256:" + hashlib.sha256(k.encode()).hexdigest()}
                 for k in ["sk-test", "", "ключ"]],
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
