#!/usr/bin/python3
"""Golden tables for the schema tests, from Python's re, urllib.parse, base64 and mimetypes.

Run from the repository root: tests/tools/gen_schema_golden.py
Writes tests/fixtures/schema/*.json.
"""
import base64
import binascii
import json
import mimetypes
import os
import re
from urllib.parse import urlparse

OUT = os.path.join(os.path.dirname(__file__), "..", "fixtures", "schema")

URL_NAME = r"^(https?://[^:\s/]+(?::\d+)?(?:/[^:\s/]*)*/?):(.+)$"
KEY_EXTRACTOR = r"(?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\})"

URL_NAME_INPUTS = [
    "gpt-5-nano",
    "https://api.example.com/v1:my-model",
    "http://localhost:8000/v1:my-model",
    "http://localhost:8000",
    "http://localhost:8000/v1",
    "https://host.example.com/v1",
    "https://host/v1/:name:with:colons",
    "https://host:name",
    "https://host/a b:name",
    "https://host/v1:",
    "https://host/v1:name\n",
    "https://host/v1:na\nme",
    "https://host/v1:name\n\n",
    "ftp://host/v1:name",
    "HTTPS://host/v1:name",
    "https://:name",
    "https://host//double//:m",
    "https://host:８０/v1:m",
    "https://host:٣٠٠/v1:m",
    "https://host\u00a0x/v1:m",
    "https://host\u2003x/v1:m",
    "https://host\x1cx/v1:m",
    "https://hóst.example/v1:módel",
    "https://host:8000:8001",
    "https://host/v1:m m",
]

KEY_INPUTS = [
    "Hello {name}",
    "Hello {{name}}",
    "{}",
    "{a} and {a}",
    "{a}{b}",
    "{{a}} {b} {{{c}}}",
    "{a\nb} {c}",
    "{ spaced key }",
    "{unclosed",
    "}{x}{",
    "{é}",
    "{a}}",
    "{{a}",
]

REDACT_INPUTS = [
    "https://user:pass@Example.COM:8443/Path/To?q=1&key=secret#frag",
    "https://user@example.com/x",
    "https://@example.com/x",
    "https://:pw@example.com/x",
    "HTTP://EXAMPLE.COM/UPPER",
    "https://example.com:443/default-port",
    "https://example.com:0/zero-port",
    "https://example.com:00080/leading-zeros",
    "https://example.com:/empty-port",
    "example.com/path/to/file",
    "9example.com/a",
    "localhost:8080",
    "https://[2001:db8::1]:8080/v6",
    "https://[2001:DB8::1]/v6",
    "https://[fe80::1%eTH0]:1/zone",
    "https://[::1/bad",
    "https://host]/bad",
    "https://[1.2.3.4]/v4-in-brackets",
    "https://[vA.future]/ok",
    "https://[v.bad]/x",
    "https://x@[::1]extra/bad",
    "https://example.com:abc/bad-port",
    "https://example.com:99999/out-of-range",
    "https://u:p@example.com:99999/out-of-range?token=abc",
    "https://u:p@[::1/bad?token=abc#f",
    "https://example.com/a;params?x#y",
    "https://example.com/a;b/c;d",
    "https://example.com;p",
    "ftp://example.com/a;type=i",
    "mailto:someone@example.com",
    "file:///etc/passwd",
    "data:text/plain;base64,SGVsbG8=",
    "https://example.com/" + "a" * 60,
    "no-scheme-" + "b" * 60,
    "  https://lead.example.com/x",
    "https://ex\tam\nple.com/x\r",
    "https://exa mple.com/spaces in/path",
    "https://ÉXAMPLE.com/ünï",
    "https://exa\u2100mple.com/x",
    "https://user:pa@ss@example.com/x",
    "//user:pw@host/only-netloc",
    "https://example.com",
    "https:example.com/no-slashes",
    "",
    "://nothing",
    "a+b.c-d://host/x",
]

TRUNCATE_INPUTS = [
    ("abc", 3),
    ("abcd", 3),
    ("", 0),
    ("x", 0),
    ("héllo wörld", 5),
    ("日本語テキスト", 3),
    ("😀😀😀", 2),
    ("a" * 50, 50),
    ("a" * 51, 50),
]

BASE64_INPUTS = [
    "aGVsbG8=",
    "aGVsbG8",
    "aGVsbA==",
    "aGVsbA=",
    "aGVsbA",
    "aGVs\nbG8=",
    "aGVs bG8=",
    "a",
    "ab",
    "abc",
    "abcd",
    "abcde",
    "",
    "====",
    "ab==cd",
    "ab=c=d",
    "a===",
    "YWJj!ZGVm",
    "+/+/",
    "-_-_",
    "aGVsbG8=trailing",
    "aGVsbG8=\n",
    "héllo",
]

MIME_TYPES = [
    "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/tiff",
    "image/svg+xml", "image/x-icon", "image/heic", "audio/mpeg", "audio/wav", "audio/x-wav",
    "audio/ogg", "audio/flac", "audio/aac", "audio/mp4", "video/mp4", "video/webm",
    "video/quicktime", "video/x-msvideo", "video/mpeg", "application/pdf", "application/zip",
    "application/json", "application/gzip", "application/xml", "application/octet-stream",
    "application/x-empty", "application/javascript", "text/plain", "text/html", "text/csv",
    "text/markdown", "text/xml", "text/css", "IMAGE/PNG", "Video/MP4", "application/x-foo",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/msword", "application/x-tar", "application/x-7z-compressed",
]


def py_redact(url, max_length=50):
    def truncate(v, n):
        return v if len(v) <= n else v[:n] + "..."

    def mask(u):
        s = u.find("//")
        if s >= 0:
            at = u.rfind("@")
            if at > s + 1:
                u = u[: s + 2] + "***" + u[at:]
        return u

    try:
        parsed = urlparse(url)
        if not parsed.scheme:
            return truncate(mask(url), max_length)
        netloc = parsed.hostname or ""
        if parsed.port:
            netloc += f":{parsed.port}"
        if parsed.username or parsed.password:
            netloc = f"***@{netloc}"
        return truncate(f"{parsed.scheme}://{netloc}{parsed.path}", max_length)
    except Exception:
        cut = mask(url)
        for i, ch in enumerate(cut):
            if ch in "?#":
                cut = cut[:i]
                break
        return truncate(cut, max_length)


def groups(m):
    return None if m is None else [m.group(0)] + list(m.groups())


def main():
    os.makedirs(OUT, exist_ok=True)
    # Python's built-in table plus the system's mime.types, as mimetypes.init() reads them;
    # the committed result is the library's registry from then on.
    mt = mimetypes.MimeTypes(
        filenames=[f for f in mimetypes.knownfiles if os.path.isfile(f)])
    tables = {
        "url_name_regex.json": [
            {"text": t, "groups": groups(re.match(URL_NAME, t))} for t in URL_NAME_INPUTS
        ],
        "key_extractor.json": [
            {"text": t, "keys": re.findall(KEY_EXTRACTOR, t)} for t in KEY_INPUTS
        ],
        "redact_url.json": [{"url": u, "redacted": py_redact(u)} for u in REDACT_INPUTS],
        "truncate_text.json": [
            {"text": t, "max_length": n, "result": t if len(t) <= n else t[:n] + "..."}
            for t, n in TRUNCATE_INPUTS
        ],
        "base64_decode.json": [],
        "mime_extensions.json": [
            {"mime_type": m, "extension": mt.guess_extension(m)} for m in MIME_TYPES
        ],
    }
    for text in BASE64_INPUTS:
        try:
            tables["base64_decode.json"].append(
                {"text": text, "hex": base64.b64decode(text).hex()})
        except (binascii.Error, ValueError) as e:
            tables["base64_decode.json"].append({"text": text, "error": str(e)})
    for name, rows in tables.items():
        with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
            json.dump(rows, f, ensure_ascii=False, indent=1)
            f.write("\n")
    # The MIME registry used by the attachment loaders: Python's built-in table.
    inv = {}
    for typ in mt.types_map_inv[True]:
        inv.setdefault(typ.lower(), [])
    registry = []
    for typ in sorted(inv):
        if mt.guess_extension(typ):
            registry.append((typ, mt.guess_extension(typ)))
    with open(os.path.join(OUT, "mime_registry.json"), "w", encoding="utf-8") as f:
        json.dump(registry, f, indent=0)
        f.write("\n")
    # ... and the same table as C++ rows for the library.
    inc = os.path.join(os.path.dirname(__file__), "..", "..", "qorv_inference", "schema",
                       "attachment", "mime_registry_table.inc")
    with open(inc, "w", encoding="utf-8") as f:
        f.write("// Generated by tests/tools/gen_schema_golden.py: MIME type -> preferred extension.\n")
        for typ, ext in registry:
            f.write(f'{{"{typ}", "{ext}"}},\n')


if __name__ == "__main__":
    main()
