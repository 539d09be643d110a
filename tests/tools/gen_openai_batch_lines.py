#!/usr/bin/env python3
"""Golden batch input files: the JSON Lines text that Python's json.dumps writes for
OpenAI batch request lines built from tests/fixtures/openai/ops/batch_lines.cases.json.

Each case is {"name", "requests": [{"custom_id", "model", "input", "config"}]}; a line is
{"custom_id", "method": "POST", "url": "/v1/responses", "body"}, where the body is "model",
"input", then the configuration's entries (a "model" or "input" entry replaces the value
and keeps the first position; "mcp_connector_auth_kwargs" never reaches the provider).
Writes batch_lines.golden.json: {name: file text} with lines joined by one line feed."""
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "fixtures" / "openai" / "ops"


def line(request):
    body = {"model": request["model"], "input": request["input"]}
    for key, value in request["config"].items():
        if key == "mcp_connector_auth_kwargs":
            continue
        body[key] = value
    return {"custom_id": request["custom_id"], "method": "POST", "url": "/v1/responses",
            "body": body}


def main():
    cases = json.loads((FIXTURES / "batch_lines.cases.json").read_text(encoding="utf-8"))
    golden = {case["name"]: "\n".join(json.dumps(line(r)) for r in case["requests"])
              for case in cases}
    out = FIXTURES / "batch_lines.golden.json"
    out.write_text(json.dumps(golden, indent=1, ensure_ascii=True) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
