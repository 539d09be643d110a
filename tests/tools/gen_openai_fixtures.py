#!/usr/bin/env python3
"""Writes tests/fixtures/openai/: for each conversation a whole Responses API body
(NAME.json), the stream of the same response (NAME.chunks.txt, one event payload per line,
with the event sequence the Responses API streams for each output item kind), and the
request body the invoker must send for it (NAME.request.json).

Run from the repository root: python3 tests/tools/gen_openai_fixtures.py
"""
import json
import os

OUT = os.path.join("tests", "fixtures", "openai")
MODEL = "gpt-4.1"
WEATHER_TOOL = {
    "type": "function",
    "name": "get_weather",
    "description": "Current weather of a city.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]},
    "strict": None,
}
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="


def usage(inp, out, cached=0, reasoning=0):
    return {
        "input_tokens": inp,
        "input_tokens_details": {"cached_tokens": cached, "cache_write_tokens": 0},
        "output_tokens": out,
        "output_tokens_details": {"reasoning_tokens": reasoning},
        "total_tokens": inp + out,
    }


def text_part(text, annotations=()):
    return {"type": "output_text", "text": text, "annotations": list(annotations), "logprobs": []}


def message(mid, parts):
    return {"id": mid, "type": "message", "status": "completed", "role": "assistant", "content": parts}


def pieces(text, n=3):
    if not text:
        return []
    size = max(1, -(-len(text) // n))
    return [text[i:i + size] for i in range(0, len(text), size)]


class Stream:
    def __init__(self):
        self.events = []

    def add(self, type_, **fields):
        event = {"type": type_, "sequence_number": len(self.events)}
        event.update(fields)
        self.events.append(event)


def in_progress(item):
    started = json.loads(json.dumps(item))
    started["status"] = "in_progress"
    if started["type"] == "message":
        started["content"] = []
    elif started["type"] == "reasoning":
        started["summary"] = []
        if "content" in started:
            started["content"] = []
    elif started["type"] in ("function_call", "mcp_call"):
        started["arguments"] = ""
        started.pop("output", None)
    elif started["type"] == "code_interpreter_call":
        started["code"] = ""
        started["outputs"] = None
    elif started["type"] == "image_generation_call":
        started["result"] = None
    elif started["type"] == "mcp_list_tools":
        started["tools"] = []
    return started


def stream_item(s, index, item):
    iid = item["id"]
    s.add("response.output_item.added", output_index=index, item=in_progress(item))
    kind = item["type"]
    if kind == "message":
        for ci, part in enumerate(item["content"]):
            empty = dict(part)
            if part["type"] == "refusal":
                empty["refusal"] = ""
            else:
                empty["text"] = ""
                empty["annotations"] = []
            s.add("response.content_part.added", item_id=iid, output_index=index, content_index=ci, part=empty)
            if part["type"] == "refusal":
                for p in pieces(part["refusal"]):
                    s.add("response.refusal.delta", item_id=iid, output_index=index, content_index=ci, delta=p)
                s.add("response.refusal.done", item_id=iid, output_index=index, content_index=ci,
                      refusal=part["refusal"])
            else:
                for p in pieces(part["text"]):
                    s.add("response.output_text.delta", item_id=iid, output_index=index, content_index=ci,
                          delta=p, logprobs=[])
                for ai, annotation in enumerate(part["annotations"]):
                    s.add("response.output_text.annotation.added", item_id=iid, output_index=index,
                          content_index=ci, annotation_index=ai, annotation=annotation)
                s.add("response.output_text.done", item_id=iid, output_index=index, content_index=ci,
                      text=part["text"], logprobs=[])
            s.add("response.content_part.done", item_id=iid, output_index=index, content_index=ci, part=part)
    elif kind == "reasoning":
        for si, part in enumerate(item["summary"]):
            s.add("response.reasoning_summary_part.added", item_id=iid, output_index=index, summary_index=si,
                  part={"type": "summary_text", "text": ""})
            for p in pieces(part["text"]):
                s.add("response.reasoning_summary_text.delta", item_id=iid, output_index=index,
                      summary_index=si, delta=p)
            s.add("response.reasoning_summary_text.done", item_id=iid, output_index=index, summary_index=si,
                  text=part["text"])
            s.add("response.reasoning_summary_part.done", item_id=iid, output_index=index, summary_index=si,
                  part=part)
        # Reasoning text itself streams with no part announcement of its own.
        for ci, part in enumerate(item.get("content") or []):
            for p in pieces(part["text"]):
                s.add("response.reasoning_text.delta", item_id=iid, output_index=index, content_index=ci,
                      delta=p)
            s.add("response.reasoning_text.done", item_id=iid, output_index=index, content_index=ci,
                  text=part["text"])
    elif kind == "function_call":
        for p in pieces(item["arguments"]):
            s.add("response.function_call_arguments.delta", item_id=iid, output_index=index, delta=p)
        s.add("response.function_call_arguments.done", item_id=iid, output_index=index, name=item["name"],
              arguments=item["arguments"])
    elif kind in ("web_search_call", "file_search_call"):
        for phase in ("in_progress", "searching", "completed"):
            s.add("response.%s.%s" % (kind, phase), item_id=iid, output_index=index)
    elif kind == "code_interpreter_call":
        s.add("response.code_interpreter_call.in_progress", item_id=iid, output_index=index)
        for p in pieces(item["code"]):
            s.add("response.code_interpreter_call_code.delta", item_id=iid, output_index=index, delta=p)
        s.add("response.code_interpreter_call_code.done", item_id=iid, output_index=index, code=item["code"])
        s.add("response.code_interpreter_call.interpreting", item_id=iid, output_index=index)
        s.add("response.code_interpreter_call.completed", item_id=iid, output_index=index)
    elif kind == "image_generation_call":
        for phase in ("in_progress", "generating"):
            s.add("response.image_generation_call.%s" % phase, item_id=iid, output_index=index)
        s.add("response.image_generation_call.partial_image", item_id=iid, output_index=index,
              partial_image_index=0, partial_image_b64=item["result"])
        s.add("response.image_generation_call.completed", item_id=iid, output_index=index)
    elif kind == "mcp_list_tools":
        s.add("response.mcp_list_tools.in_progress", item_id=iid, output_index=index)
        s.add("response.mcp_list_tools.completed", item_id=iid, output_index=index)
    elif kind == "mcp_call":
        s.add("response.mcp_call.in_progress", item_id=iid, output_index=index)
        for p in pieces(item["arguments"]):
            s.add("response.mcp_call_arguments.delta", item_id=iid, output_index=index, delta=p)
        s.add("response.mcp_call_arguments.done", item_id=iid, output_index=index, arguments=item["arguments"])
        s.add("response.mcp_call.completed", item_id=iid, output_index=index)
    s.add("response.output_item.done", output_index=index, item=item)


def response(rid, output, use, status="completed", incomplete=None, extra=None):
    body = {
        "id": rid, "object": "response", "created_at": 1765929600, "status": status,
        "error": None, "incomplete_details": incomplete, "instructions": None,
        "model": MODEL + "-2025-04-14", "output": output, "parallel_tool_calls": True,
        "temperature": 1.0, "tool_choice": "auto", "tools": [], "top_p": 1.0, "usage": use,
        "metadata": {},
    }
    body.update(extra or {})
    return body


def stream_of(body):
    s = Stream()
    # A response in progress has no usage yet: the member is left out, as the document allows.
    start = dict(body, status="in_progress", output=[], incomplete_details=None)
    start.pop("usage")
    s.add("response.created", response=start)
    s.add("response.in_progress", response=start)
    for index, item in enumerate(body["output"]):
        stream_item(s, index, item)
    terminal = "response.incomplete" if body["status"] == "incomplete" else "response.completed"
    s.add(terminal, response=body)
    return s.events


def request(extra=None, prompt="What is the weather in Oslo?", instructions=None, stream=False):
    body = {"model": MODEL, "input": [{"role": "user", "content": [{"type": "input_text", "text": prompt}]}],
            "stream": stream}
    if instructions is not None:
        body["instructions"] = instructions
    body.update(extra or {})
    return body


CASES = {}

CASES["text"] = (
    response("resp_text", [message("msg_1", [text_part("The weather in Oslo is 12 °C and cloudy.")])],
             usage(21, 12)),
    request(instructions="Be brief."),
)

CASES["parallel_tool_calls"] = (
    response("resp_tools", [
        {"id": "fc_1", "type": "function_call", "status": "completed", "call_id": "call_oslo",
         "name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"},
        {"id": "fc_2", "type": "function_call", "status": "completed", "call_id": "call_bergen",
         "name": "get_weather", "arguments": "{\"city\":\"Bergen\"}"},
    ], usage(60, 40)),
    request({"tools": [WEATHER_TOOL]}, prompt="Weather in Oslo and Bergen?"),
)

CASES["reasoning"] = (
    response("resp_reason", [
        {"id": "rs_1", "type": "reasoning", "summary": [
            {"type": "summary_text", "text": "**Reading the question**\n\nThe user asks about Oslo."},
            {"type": "summary_text", "text": "**Answering**\n\nNo tool is needed."}]},
        message("msg_2", [text_part("It is usually mild in May.")]),
    ], usage(30, 200, cached=10, reasoning=150)),
    request({"reasoning": {"summary": "detailed", "effort": "high"}}),
)

# A model that returns its reasoning text itself, with an empty summary.
CASES["reasoning_text"] = (
    response("resp_reason_text", [
        {"id": "rs_2", "type": "reasoning", "summary": [], "content": [
            {"type": "reasoning_text", "text": "The user wants Oslo's weather; no tool is needed."}]},
        message("msg_12", [text_part("It is usually mild in May.")]),
    ], usage(30, 120, reasoning=80)),
    request({"reasoning": {"summary": "detailed"}}),
)

CASES["structured"] = (
    response("resp_struct", [message("msg_3", [text_part("{\"city\": \"Oslo\", \"celsius\": 12}")])],
             usage(40, 9)),
    request({"text": {"format": {"type": "json_schema", "name": "Weather", "strict": True, "schema": {
        "title": "Weather", "type": "object",
        "properties": {"city": {"type": "string"}, "celsius": {"type": "integer"}},
        "required": ["city", "celsius"], "additionalProperties": False}}}}),
)

CASES["refusal"] = (
    response("resp_refusal", [message("msg_4", [{"type": "refusal", "refusal": "I can't help with that."}])],
             usage(15, 7)),
    request(),
)

CASES["web_search"] = (
    response("resp_web", [
        {"id": "ws_1", "type": "web_search_call", "status": "completed",
         "action": {"type": "search", "query": "weather Oslo today"}},
        message("msg_5", [text_part("Oslo: 12 °C, cloudy.", [
            {"type": "url_citation", "start_index": 0, "end_index": 20, "title": "Oslo weather",
             "url": "https://weather.example/oslo"}])]),
    ], usage(300, 40)),
    request({"tools": [{"type": "web_search"}]}),
)

CASES["file_search"] = (
    response("resp_files", [
        {"id": "fs_1", "type": "file_search_call", "status": "completed", "queries": ["oslo weather"],
         "results": None},
        message("msg_6", [text_part("The report says 12 °C.", [
            {"type": "file_citation", "file_id": "file-abc", "filename": "report.pdf", "index": 22}])]),
    ], usage(500, 20)),
    request({"tools": [{"type": "file_search", "vector_store_ids": ["vs_1"]}]}),
)

CASES["code_interpreter"] = (
    response("resp_code", [
        {"id": "ci_1", "type": "code_interpreter_call", "status": "completed", "container_id": "cntr_1",
         "code": "import math\nprint(math.sqrt(2))",
         "outputs": [{"type": "logs", "logs": "1.4142135623730951\n"},
                     {"type": "image", "url": "data:image/png;base64," + PNG}]},
        message("msg_7", [text_part("The square root of 2 is about 1.414.")]),
    ], usage(120, 60)),
    request({"tools": [{"type": "code_interpreter", "container": {"type": "auto"}}],
             "include": ["code_interpreter_call.outputs"]}, prompt="What is sqrt(2)?"),
)

CASES["image_generation"] = (
    response("resp_image", [
        {"id": "ig_1", "type": "image_generation_call", "status": "completed", "result": PNG},
        message("msg_8", [text_part("Here is your image.")]),
    ], usage(50, 1000)),
    request({"tools": [{"type": "image_generation"}]}, prompt="Draw a dot."),
)

CASES["mcp"] = (
    response("resp_mcp", [
        {"id": "mcpl_1", "type": "mcp_list_tools", "server_label": "docs",
         "tools": [{"name": "search", "description": "Search the docs.", "input_schema": {"type": "object"},
                    "annotations": None}]},
        {"id": "mcp_1", "type": "mcp_call", "server_label": "docs", "name": "search",
         "arguments": "{\"q\": \"retry\"}", "output": "3 results", "error": None, "status": "completed"},
        message("msg_9", [text_part("The docs describe retries.")]),
    ], usage(400, 30)),
    request({"tools": [{"type": "mcp", "server_label": "docs", "server_url": "https://mcp.example/sse",
                        "require_approval": "never"}]}, prompt="How do retries work?"),
)

CASES["citations"] = (
    response("resp_cite", [message("msg_10", [
        text_part("First fact. ", [
            {"type": "url_citation", "start_index": 0, "end_index": 11, "title": "A", "url": "https://a.example"},
            {"type": "url_citation", "start_index": 0, "end_index": 11, "title": "B", "url": "https://b.example"}]),
        text_part("Second fact.", [
            {"type": "file_citation", "file_id": "file-2", "filename": "b.txt", "index": 12}]),
    ])], usage(100, 20)),
    request(),
)

CASES["incomplete"] = (
    response("resp_cut", [message("msg_11", [text_part("The weather in Os")])], usage(20, 5),
             status="incomplete", incomplete={"reason": "max_output_tokens"}),
    request({"max_output_tokens": 16}),
)


# The two requests of a tool loop: the second carries the assistant's text, its call and the
# tool's result, each where the Responses input schema accepts it.
REQUESTS = {
    "tool_loop_1": request({"tools": [WEATHER_TOOL]}),
    "tool_loop_2": dict(request({"tools": [WEATHER_TOOL]}), input=[
        {"role": "user", "content": [{"type": "input_text", "text": "What is the weather in Oslo?"}]},
        {"role": "assistant", "content": [{"type": "output_text", "text": "Let me check."}]},
        {"type": "function_call", "call_id": "call_oslo", "name": "get_weather",
         "arguments": "{\"city\": \"Oslo\"}"},
        {"type": "function_call_output", "call_id": "call_oslo", "output": "Oslo: 12C"},
    ]),
}


def write(name, data):
    with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, (body, req) in CASES.items():
        write(name + ".json", json.dumps(body, indent=2, ensure_ascii=False) + "\n")
        write(name + ".chunks.txt",
              "".join(json.dumps(e, ensure_ascii=False, separators=(",", ":")) + "\n" for e in stream_of(body)))
        write(name + ".request.json", json.dumps(req, indent=2, ensure_ascii=False) + "\n")
    for name, req in REQUESTS.items():
        write(name + ".request.json", json.dumps(req, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
