#!/usr/bin/env python3
"""Writes tests/fixtures/google/: for each conversation a whole generateContent response
(NAME.json) and the stream of the same answer (NAME.chunks.txt, one response per line; the
test helper adds the "data:" framing). The stream is derived from the response: text parts
are split across chunks, every other part travels in a chunk of its own, and the finish
reason, grounding and full usage come with the last chunk, as the service sends them, so
the two forms always agree.

Run from the repository root: python3 tests/tools/gen_google_fixtures.py
"""
import base64
import json
import os
import struct
import zlib

OUT = os.path.join("tests", "fixtures", "google")
MODEL_VERSION = "gemini-2.5-flash"


def png_1x1():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    pixels = zlib.compress(b"\x00\xff\x00\x00")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def response(parts, finish="STOP", usage=None, grounding=None):
    candidate = {"content": {"role": "model", "parts": parts}, "finishReason": finish, "index": 0}
    if grounding:
        candidate["groundingMetadata"] = grounding
    out = {"candidates": [candidate]}
    out["usageMetadata"] = usage or {}
    out["modelVersion"] = MODEL_VERSION
    out["responseId"] = "resp-1"
    return out


def split_text(text):
    # Cut inside words and multi-byte characters alike: the assembler must not care.
    cuts = [len(text) // 3, (2 * len(text)) // 3]
    pieces, last = [], 0
    for cut in cuts:
        if cut > last:
            pieces.append(text[last:cut])
            last = cut
    pieces.append(text[last:])
    return [p for p in pieces if p]


def stream_of(whole):
    """The chunks the service would send for a whole response."""
    candidates = whole.get("candidates")
    if not candidates:
        return [whole]
    candidate = candidates[0]
    chunks = []
    parts = candidate["content"]["parts"]
    for i, part in enumerate(parts):
        if "text" in part and not part.get("thought"):
            pieces = split_text(part["text"])
            for j, piece in enumerate(pieces):
                p = dict(part)
                p["text"] = piece
                # A signature rides on the first piece of its part.
                if j > 0:
                    p.pop("thoughtSignature", None)
                chunks.append([p])
        else:
            chunks.append([part])
    out = []
    for i, chunk_parts in enumerate(chunks):
        c = {"content": {"role": "model", "parts": chunk_parts}, "index": 0}
        last = i == len(chunks) - 1
        if last:
            c["finishReason"] = candidate["finishReason"]
            if "groundingMetadata" in candidate:
                c["groundingMetadata"] = candidate["groundingMetadata"]
        body = {"candidates": [c]}
        usage = whole["usageMetadata"]
        body["usageMetadata"] = usage if last else {"promptTokenCount": usage.get("promptTokenCount", 0)}
        body["modelVersion"] = MODEL_VERSION
        body["responseId"] = "resp-1"
        out.append(body)
    return out


CONVERSATIONS = {
    "text": response(
        [{"text": "The weather in Oslo is sunny, 21 °C."}],
        usage={"promptTokenCount": 8, "candidatesTokenCount": 11, "totalTokenCount": 19},
    ),
    "thinking": response(
        [
            {"text": "The user asks about Oslo. I should answer briefly.", "thought": True},
            {"text": "It is sunny in Oslo.", "thoughtSignature": base64.b64encode(b"sig-1\x00\xff").decode()},
        ],
        usage={
            "promptTokenCount": 100,
            "toolUsePromptTokenCount": 20,
            "cachedContentTokenCount": 30,
            "candidatesTokenCount": 50,
            "thoughtsTokenCount": 10,
            "totalTokenCount": 180,
        },
    ),
    "function_calls": response(
        [
            {"text": "Checking both cities."},
            {
                "functionCall": {"name": "get_weather", "args": {"city": "Oslo"}},
                "thoughtSignature": base64.b64encode(b"\x01sig-call").decode(),
            },
            {"functionCall": {"name": "get_weather", "args": {"city": "Bergen"}}},
        ],
        usage={"promptTokenCount": 30, "candidatesTokenCount": 12, "totalTokenCount": 42},
    ),
    "code_execution": response(
        [
            {"text": "Let me compute that."},
            {"executableCode": {"language": "PYTHON", "code": "print(6 * 7)"}},
            {"codeExecutionResult": {"outcome": "OUTCOME_OK", "output": "42\n"}},
            {"text": "The answer is 42."},
        ],
        usage={"promptTokenCount": 20, "candidatesTokenCount": 25, "toolUsePromptTokenCount": 5},
    ),
    "grounding": response(
        [{"text": "Oslo is sunny today, according to the forecast."}],
        usage={"promptTokenCount": 12, "candidatesTokenCount": 10},
        grounding={
            "webSearchQueries": ["oslo weather"],
            "groundingChunks": [
                {"web": {"uri": "https://weather.example/oslo", "title": "weather.example"}},
                {
                    "retrievedContext": {
                        "uri": "fileSearchStores/store-1/documents/doc-1",
                        "title": "oslo.md",
                        "text": "Oslo: sunny, 21 degrees.",
                    }
                },
            ],
        },
    ),
    "blocked": {
        "promptFeedback": {"blockReason": "SAFETY", "blockReasonMessage": "The prompt was blocked."},
        "usageMetadata": {"promptTokenCount": 5, "totalTokenCount": 5},
        "modelVersion": MODEL_VERSION,
        "responseId": "resp-1",
    },
}

# Image output never streams: a whole body only.
IMAGE = response(
    [
        {"text": "Here is the picture."},
        {"inlineData": {"mimeType": "image/jpeg", "data": base64.b64encode(png_1x1()).decode()}},
    ],
    usage={"promptTokenCount": 6, "candidatesTokenCount": 1290},
)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, whole in CONVERSATIONS.items():
        with open(os.path.join(OUT, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(whole, f, indent=2, ensure_ascii=False)
            f.write("\n")
        with open(os.path.join(OUT, name + ".chunks.txt"), "w", encoding="utf-8") as f:
            for chunk in stream_of(whole):
                f.write(json.dumps(chunk, ensure_ascii=False, separators=(",", ":")) + "\n")
    with open(os.path.join(OUT, "image.json"), "w", encoding="utf-8") as f:
        json.dump(IMAGE, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
