#!/usr/bin/env python3
"""Seed corpus of the AWS event-stream fuzz entry (tests/fixtures/fuzz/aws_event_stream/), and
tests/fixtures/aws/event_stream_golden.{bin,json}: messages built here with zlib's CRC32, as
the service frames a ConverseStream answer, and, when botocore is importable, decoded by its
event-stream parser to prove the encoding. The C++ test writer must give the same bytes."""
import json
import pathlib
import struct
import zlib


def header(name, type_byte, value):
    out = bytes([len(name)]) + name.encode() + bytes([type_byte])
    if type_byte in (6, 7):
        return out + struct.pack(">H", len(value)) + value
    return out + value


def message(headers, payload):
    block = b"".join(header(*h) for h in headers)
    total = 16 + len(block) + len(payload)
    prelude = struct.pack(">II", total, len(block))
    prelude += struct.pack(">I", zlib.crc32(prelude))
    body = prelude + block + payload
    return body + struct.pack(">I", zlib.crc32(body))


def event(kind, payload):
    return message([(":event-type", 7, kind.encode()), (":content-type", 7, b"application/json"),
                    (":message-type", 7, b"event")], json.dumps(payload).encode())


SEEDS = {
    "text_turn": [
        event("messageStart", {"role": "assistant"}),
        event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "Hé"}, "p": "abc"}),
        event("contentBlockStop", {"contentBlockIndex": 0}),
        event("messageStop", {"stopReason": "end_turn"}),
        event("metadata", {"usage": {"inputTokens": 3, "outputTokens": 1}}),
    ],
    "tool_use": [
        event("contentBlockStart", {"start": {"toolUse": {"toolUseId": "t1", "name": "f"}}}),
        event("contentBlockDelta", {"delta": {"toolUse": {"input": "{\"a\":"}}}),
        event("contentBlockDelta", {"delta": {"toolUse": {"input": "1}"}}}),
        event("contentBlockStop", {}),
    ],
    "exception": [
        event("messageStart", {"role": "assistant"}),
        message([(":exception-type", 7, b"throttlingException"),
                 (":message-type", 7, b"exception")], b'{"message":"slow"}'),
    ],
    "typed_headers": [
        message([("t", 0, b""), ("f", 1, b""), ("b", 2, b"\x7f"), ("s", 3, b"\x01\x02"),
                 ("i", 4, b"\x00\x00\x01\x00"), ("l", 5, b"\x00" * 7 + b"\x05"),
                 ("y", 6, b"\x00\x01"), ("ts", 8, b"\x00" * 8), ("u", 9, b"\x11" * 16)], b""),
        message([], b""),
    ],
}


GOLDEN = [
    [[":event-type", "contentBlockDelta"], [":content-type", "application/json"],
     [":message-type", "event"]],
    [[":exception-type", "throttlingException"], [":content-type", "application/json"],
     [":message-type", "exception"]],
    [[":error-code", "InternalFailure"], [":error-message", "boom"], [":message-type", "error"]],
]
GOLDEN_PAYLOADS = ['{"contentBlockIndex":0,"delta":{"text":"Hé"},"p":"abc"}',
                   '{"message":"Too many tokens, please wait."}', ""]


def golden():
    root = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "aws"
    data = b"".join(message([(n, 7, v.encode()) for n, v in headers], payload.encode())
                    for headers, payload in zip(GOLDEN, GOLDEN_PAYLOADS))
    try:
        from botocore.eventstream import EventStreamBuffer
    except ImportError:
        EventStreamBuffer = None
    if EventStreamBuffer is not None:
        buffer = EventStreamBuffer()
        buffer.add_data(data)
        decoded = list(buffer)
        assert [dict(h) for h in GOLDEN] == [m.headers for m in decoded]
        assert [p.encode() for p in GOLDEN_PAYLOADS] == [m.payload for m in decoded]
    (root / "event_stream_golden.bin").write_bytes(data)
    (root / "event_stream_golden.json").write_text(json.dumps(
        [{"headers": h, "payload": p} for h, p in zip(GOLDEN, GOLDEN_PAYLOADS)],
        ensure_ascii=False, indent=2) + "\n")
    return EventStreamBuffer is not None


def main():
    checked = golden()
    print("event-stream golden written" + (", checked with botocore" if checked else ""))
    folder = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "fuzz" / "aws_event_stream"
    folder.mkdir(parents=True, exist_ok=True)
    for i, (name, messages) in enumerate(sorted(SEEDS.items())):
        (folder / name).write_bytes(bytes([i * 5 + 1]) + b"".join(messages))
    print(f"wrote {len(SEEDS)} seeds to {folder}")


if __name__ == "__main__":
    main()
