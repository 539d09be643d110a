#!/usr/bin/env python3
"""Writes tests/fixtures/anthropic/: for each conversation a whole Messages API answer
(NAME.json) and the stream of the same answer (NAME.chunks.txt, one event payload per line;
the test helper adds "event: <type>"). The stream is derived from the message, with text,
thinking and tool input split across deltas, so the two always agree; the official client's
accumulator checks that independently (gen_anthropic_stream_golden.mjs).

Run from the repository root: python3 tests/tools/gen_anthropic_fixtures.py
"""
import copy
import json
import os

OUT = os.path.join("tests", "fixtures", "anthropic")
MODEL = "claude-sonnet-4-5"


def usage(inp, out, cache_read=0, cache_write=0, thinking=None):
    u = {
        "input_tokens": inp,
        "cache_creation_input_tokens": cache_write,
        "cache_read_input_tokens": cache_read,
        "output_tokens": out,
    }
    if thinking is not None:
        u["output_tokens_details"] = {"thinking_tokens": thinking}
    return u


def message(mid, content, stop_reason, u):
    return {
        "id": mid,
        "type": "message",
        "role": "assistant",
        "model": MODEL,
        "content": content,
        "stop_reason": stop_reason,
        "stop_sequence": None,
        "usage": u,
    }


def pieces(text, n=3):
    """Splits at character (not byte) boundaries; the socket tests cut the bytes anywhere."""
    if not text:
        return []
    size = max(1, -(-len(text) // n))
    return [text[i:i + size] for i in range(0, len(text), size)]


def text(t, citations=None):
    block = {"type": "text", "text": t}
    if citations is not None:
        block["citations"] = citations
    return block


def stream_of(msg):
    events = []
    start = copy.deepcopy(msg)
    start["content"] = []
    start["stop_reason"] = None
    start["stop_sequence"] = None
    start["usage"] = dict(msg["usage"])
    start["usage"]["output_tokens"] = 1
    start["usage"].pop("output_tokens_details", None)
    events.append({"type": "message_start", "message": start})
    events.append({"type": "ping"})
    for index, block in enumerate(msg["content"]):
        kind = block["type"]
        deltas = []
        if kind == "text":
            opening = {"type": "text", "text": ""}
            if "citations" in block:
                opening["citations"] = []
            # A cited passage: its citations first, then its text, as the API streams them.
            for citation in block.get("citations") or []:
                deltas.append({"type": "citations_delta", "citation": citation})
            for piece in pieces(block["text"]):
                deltas.append({"type": "text_delta", "text": piece})
        elif kind == "thinking":
            opening = {"type": "thinking", "thinking": "", "signature": ""}
            for piece in pieces(block["thinking"]):
                deltas.append({"type": "thinking_delta", "thinking": piece})
            deltas.append({"type": "signature_delta", "signature": block["signature"]})
        elif kind in ("tool_use", "server_tool_use"):
            opening = dict(block)
            opening["input"] = {}
            raw = json.dumps(block["input"], ensure_ascii=False)
            deltas.append({"type": "input_json_delta", "partial_json": ""})
            for piece in pieces(raw, 4):
                deltas.append({"type": "input_json_delta", "partial_json": piece})
        else:
            # Redacted thinking and tool results arrive whole at their start.
            opening = block
        events.append({"type": "content_block_start", "index": index, "content_block": opening})
        for delta in deltas:
            events.append({"type": "content_block_delta", "index": index, "delta": delta})
        events.append({"type": "content_block_stop", "index": index})
    final_usage = {k: v for k, v in msg["usage"].items()}
    events.append({
        "type": "message_delta",
        "delta": {"stop_reason": msg["stop_reason"], "stop_sequence": msg["stop_sequence"]},
        "usage": final_usage,
    })
    events.append({"type": "message_stop"})
    return events


WEATHER_SCHEMA_TOOL = "Weather"

CONVERSATIONS = {
    "text": message("msg_text", [text("Hello, Oslo! Ærlig talt: 晴れ ☀️ today.")], "end_turn",
                    usage(12, 9)),
    "two_texts": message("msg_two_texts", [text("First part. "), text("Second part.")], "end_turn",
                         usage(8, 6)),
    "thinking": message(
        "msg_thinking",
        [
            {"type": "thinking", "thinking": "The user asks for 2+2. That is 4.",
             "signature": "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"},
            {"type": "redacted_thinking", "data": "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpP"},
            text("2 + 2 = 4."),
        ],
        "end_turn",
        usage(30, 120, thinking=80),
    ),
    "parallel_tool_use": message(
        "msg_tools",
        [
            text("I'll check both cities."),
            {"type": "tool_use", "id": "toolu_01A", "name": "get_weather",
             "input": {"city": "Oslo", "unit": "celsius"}},
            {"type": "tool_use", "id": "toolu_01B", "name": "get_weather",
             "input": {"city": "São Paulo", "unit": "celsius", "days": [1, 2]}},
        ],
        "tool_use",
        usage(200, 80),
    ),
    "citations_documents": message(
        "msg_citations",
        [
            text("According to the report, "),
            text("revenue grew by 12%", [
                {"type": "char_location", "cited_text": "Revenue grew 12% year over year.",
                 "document_index": 0, "document_title": "Annual report", "start_char_index": 0,
                 "end_char_index": 32, "file_id": None},
            ]),
            text(" and costs fell", [
                {"type": "page_location", "cited_text": "Costs fell by 3%.", "document_index": 1,
                 "document_title": "Q4 slides", "start_page_number": 2, "end_page_number": 3},
                {"type": "content_block_location", "cited_text": "Margins improved.",
                 "document_index": 2, "document_title": None, "start_block_index": 0,
                 "end_block_index": 1},
            ]),
            text("."),
        ],
        "end_turn",
        usage(1500, 40),
    ),
    "search_results": message(
        "msg_search_results",
        [
            text("The guide says to restart the router", [
                {"type": "search_result_location", "cited_text": "Restart the router first.",
                 "source": "https://example.com/guide", "title": "Router guide",
                 "search_result_index": 0, "start_block_index": 0, "end_block_index": 0},
            ]),
            text("."),
        ],
        "end_turn",
        usage(400, 20),
    ),
    "web_search": message(
        "msg_web_search",
        [
            text("Let me search for that."),
            {"type": "server_tool_use", "id": "srvtoolu_01W", "name": "web_search",
             "input": {"query": "Oslo weather today"}},
            {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_01W", "content": [
                {"type": "web_search_result", "title": "Oslo forecast", "url": "https://weather.example/oslo",
                 "encrypted_content": "EqgfCioIARgBIiQ3YTAwMjY1Mi1mZjM5", "page_age": "1 hour ago"},
            ]},
            text("It is sunny in Oslo", [
                {"type": "web_search_result_location", "cited_text": "Sunny, 21 degrees in Oslo.",
                 "url": "https://weather.example/oslo", "title": "Oslo forecast",
                 "encrypted_index": "Eo8BCioIAhgBIiQyYjQ0OWJmZi1lNm"},
            ]),
            text(" today."),
        ],
        "end_turn",
        {**usage(900, 60), "server_tool_use": {"web_search_requests": 1}},
    ),
    "code_execution": message(
        "msg_code_execution",
        [
            {"type": "server_tool_use", "id": "srvtoolu_01C", "name": "bash_code_execution",
             "input": {"command": "echo 'hi' && ls"}},
            {"type": "bash_code_execution_tool_result", "tool_use_id": "srvtoolu_01C", "content": {
                "type": "bash_code_execution_result", "stdout": "hi\nreport.csv\n", "stderr": "",
                "return_code": 0, "content": [{"type": "bash_code_execution_output", "file_id": "file_01X"}]}},
            {"type": "server_tool_use", "id": "srvtoolu_01D", "name": "bash_code_execution",
             "input": {"command": "cat missing"}},
            {"type": "bash_code_execution_tool_result", "tool_use_id": "srvtoolu_01D", "content": {
                "type": "bash_code_execution_tool_result_error", "error_code": "unavailable"}},
            text("Done: the folder holds report.csv."),
        ],
        "end_turn",
        usage(700, 90),
    ),
    "structured": message(
        "msg_structured",
        [{"type": "tool_use", "id": "toolu_01S", "name": WEATHER_SCHEMA_TOOL,
          "input": {"city": "Oslo", "temperature": 21.5, "conditions": ["sunny", "calm"]}}],
        "tool_use",
        usage(150, 30),
    ),
    "cache_usage": message("msg_cache", [text("Cached answer.")], "end_turn",
                           usage(100, 50, cache_read=20, cache_write=30, thinking=10)),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, msg in CONVERSATIONS.items():
        with open(os.path.join(OUT, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(msg, f, indent=2, ensure_ascii=False)
            f.write("\n")
        with open(os.path.join(OUT, name + ".chunks.txt"), "w", encoding="utf-8") as f:
            for event in stream_of(msg):
                f.write(json.dumps(event, ensure_ascii=False, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
