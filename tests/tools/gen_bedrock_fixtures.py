#!/usr/bin/env python3
"""Recorded-shape Bedrock Converse fixtures (tests/fixtures/bedrock/).

For each conversation: NAME.json, the Converse response; NAME.chunks.txt, the same answer as
ConverseStream events, one {"<event type>": payload} per line (the test helper frames each
as an event-stream message); NAME.request.json, the request body the invoker must send.
Shapes follow the bedrock-runtime service model (botocore's data files); the stream carries
what the service adds around the answer (messageStart, the "p" padding field, metrics)."""
import base64
import json
import pathlib

PROMPT = "What is the weather in Oslo?"
OUT = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "bedrock"

# The two attachments of the "attachments" conversation (the C++ test builds the same).
PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489")
PDF = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"

WEATHER_SCHEMA = {"type": "object", "properties": {"city": {"type": "string"},
                                                   "unit": {"type": "string"}},
                  "required": ["city"]}


def user(*content):
    return {"role": "user", "content": list(content)}


def split(text, pieces):
    size = max(1, -(-len(text) // pieces))
    return [text[i:i + size] for i in range(0, len(text), size)]


CONVERSATIONS = {
    "text": dict(
        request={"messages": [user({"text": PROMPT})]},
        blocks=[{"text": "It is 12°C and cloudy in Oslo."}],
        stop="end_turn", usage={"inputTokens": 14, "outputTokens": 11, "totalTokens": 25}),
    "tool_use": dict(
        request={"messages": [user({"text": PROMPT})],
                 "toolConfig": {"tools": [{"toolSpec": {
                     "name": "get_weather", "description": "Current weather of a city.",
                     "inputSchema": {"json": WEATHER_SCHEMA}}}]}},
        blocks=[{"text": "Let me check."},
                {"toolUse": {"toolUseId": "tooluse_kZJMlvQmRJ6eAyJE5GIl7Q", "name": "get_weather",
                             "input": {"city": "Oslo", "unit": "celsius"}}}],
        stop="tool_use", usage={"inputTokens": 120, "outputTokens": 40, "totalTokens": 160}),
    "reasoning": dict(
        request={"messages": [user({"text": PROMPT})],
                 "inferenceConfig": {"maxTokens": 2048},
                 "additionalModelRequestFields": {
                     "reasoning_config": {"type": "enabled", "budget_tokens": 1024}}},
        blocks=[{"reasoningContent": {"reasoningText": {
                    "text": "The user wants Oslo's weather.", "signature": "EqoBCkgIARABGAIiQ"}}},
                {"text": "Cloudy, 12°C."}],
        stop="end_turn", usage={"inputTokens": 30, "outputTokens": 60, "totalTokens": 90}),
    "cache_usage": dict(
        request={"messages": [user({"text": PROMPT})],
                 "system": [{"text": "You are terse."}]},
        blocks=[{"text": "12°C, cloudy."}],
        stop="max_tokens",
        usage={"inputTokens": 100, "outputTokens": 20, "totalTokens": 170,
               "cacheReadInputTokens": 40, "cacheWriteInputTokens": 10}),
    "attachments": dict(
        request={"messages": [user(
            {"text": "Describe both files."},
            {"image": {"format": "png", "source": {"bytes": base64.b64encode(PNG).decode()}}},
            {"document": {"format": "pdf", "source": {"bytes": base64.b64encode(PDF).decode()},
                          "name": "Q3 report -final-pdf"}})]},
        blocks=[{"text": "A one-pixel image and an empty report."}],
        stop="end_turn", usage={"inputTokens": 1600, "outputTokens": 12, "totalTokens": 1612}),
}


def stream_events(blocks, stop, usage):
    events = [{"messageStart": {"role": "assistant", "p": "abcdefghijklmnopqrstuvwxyzABCDEFGH"}}]
    for index, block in enumerate(blocks):
        if "toolUse" in block:
            tool = block["toolUse"]
            events.append({"contentBlockStart": {
                "start": {"toolUse": {"toolUseId": tool["toolUseId"], "name": tool["name"]}},
                "contentBlockIndex": index}})
            for piece in split(json.dumps(tool["input"], separators=(",", ":")), 3):
                events.append({"contentBlockDelta": {
                    "delta": {"toolUse": {"input": piece}}, "contentBlockIndex": index}})
        elif "reasoningContent" in block:
            reasoning = block["reasoningContent"]["reasoningText"]
            for piece in split(reasoning["text"], 2):
                events.append({"contentBlockDelta": {
                    "delta": {"reasoningContent": {"text": piece}}, "contentBlockIndex": index}})
            events.append({"contentBlockDelta": {
                "delta": {"reasoningContent": {"signature": reasoning["signature"]}},
                "contentBlockIndex": index}})
        else:
            for piece in split(block["text"], 4):
                events.append({"contentBlockDelta": {
                    "delta": {"text": piece}, "contentBlockIndex": index, "p": "abcd"}})
        events.append({"contentBlockStop": {"contentBlockIndex": index}})
    events.append({"messageStop": {"stopReason": stop}})
    events.append({"metadata": {"usage": usage, "metrics": {"latencyMs": 412},
                                "p": "abcdefghijklm"}})
    return events


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, c in CONVERSATIONS.items():
        response = {"output": {"message": {"role": "assistant", "content": c["blocks"]}},
                    "stopReason": c["stop"], "usage": c["usage"],
                    "metrics": {"latencyMs": 398}}
        (OUT / f"{name}.json").write_text(json.dumps(response, ensure_ascii=False, indent=2) + "\n")
        (OUT / f"{name}.request.json").write_text(
            json.dumps(c["request"], ensure_ascii=False, indent=2) + "\n")
        lines = [json.dumps(e, ensure_ascii=False, separators=(",", ":"))
                 for e in stream_events(c["blocks"], c["stop"], c["usage"])]
        (OUT / f"{name}.chunks.txt").write_text("\n".join(lines) + "\n")
    print(f"wrote {len(CONVERSATIONS)} conversations to {OUT}")


if __name__ == "__main__":
    main()
