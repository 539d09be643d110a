#!/usr/bin/env python3
"""Validates the Chat Completions fixtures against OpenAI's published OpenAPI document:
every whole body (tests/fixtures/<provider>/*.json) against CreateChatCompletionResponse,
every stream line (*.chunks.txt) against CreateChatCompletionStreamResponse, and every
request body the wire tests assert (*.request.json) against CreateChatCompletionRequest.
Providers add members of their own (reasoning_content, provider, annotations, usage
counters); the document allows extra members, so only what it defines is checked, and for
providers other than OpenAI a member may be absent or null. Exits
non-zero naming the first fault of each invalid file.

    python3 tests/tools/check_chat_completions_fixtures.py [path/to/openapi.yaml]
"""
import glob
import json
import os
import sys

import jsonschema
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PROVIDERS = ["openai_chat_completions", "deepseek", "openrouter", "sea_lion", "snowflake", "litellm"]
# Other providers publish their own shapes of the same objects: what they send must have the
# document's types, but members the document requires may be left out or null.
OWN_SHAPE = {"deepseek", "openrouter", "sea_lion", "snowflake", "litellm"}
# Bodies that carry an embedded error instead of an answer, as some gateways send them.
ERROR_BODIES = {"embedded_error.json"}


def relax(node):
    """OpenAPI's nullable and discriminated oneOf, in JSON Schema terms."""
    if isinstance(node, dict):
        if node.get("nullable") is True:
            if "$ref" in node:
                node["anyOf"] = [{"$ref": node.pop("$ref")}, {"type": "null"}]
            elif "type" in node:
                t = node["type"]
                node["type"] = [t, "null"] if isinstance(t, str) else t + ["null"]
                if "enum" in node and None not in node["enum"]:
                    node["enum"] = node["enum"] + [None]
        if "oneOf" in node and "discriminator" in node:
            node["anyOf"] = node.pop("oneOf")
        for value in node.values():
            relax(value)
    elif isinstance(node, list):
        for value in node:
            relax(value)


def validator(doc, name):
    schema = {"$ref": "#/components/schemas/" + name, "components": doc["components"]}
    return jsonschema.Draft202012Validator(schema)


def first_fault(check, body, provider):
    errors = [e for e in check.iter_errors(body)
              if not (provider in OWN_SHAPE and (e.validator == "required" or e.instance is None))]
    return jsonschema.exceptions.best_match(errors)


def main():
    doc_path = sys.argv[1] if len(sys.argv) > 1 else "/work/shared/wire/openai/openapi.yaml"
    with open(doc_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    relax(doc["components"])
    response = validator(doc, "CreateChatCompletionResponse")
    chunk = validator(doc, "CreateChatCompletionStreamResponse")
    request = validator(doc, "CreateChatCompletionRequest")
    faults = 0
    checked = 0
    for provider in PROVIDERS:
        folder = os.path.join(ROOT, "tests", "fixtures", provider)
        for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
            name = os.path.basename(path)
            if name in ERROR_BODIES:
                continue
            with open(path, encoding="utf-8") as f:
                body = json.load(f)
            check = request if name.endswith(".request.json") else response
            error = first_fault(check, body, provider)
            checked += 1
            if error is not None:
                faults += 1
                print(f"{provider}/{name}: {error.json_path}: {error.message}")
        for path in sorted(glob.glob(os.path.join(folder, "*.chunks.txt"))):
            name = os.path.basename(path)
            with open(path, encoding="utf-8") as f:
                lines = [line for line in f.read().splitlines() if line]
            for number, line in enumerate(lines, 1):
                payload = json.loads(line)
                if "error" in payload:
                    continue
                error = first_fault(chunk, payload, provider)
                checked += 1
                if error is not None:
                    faults += 1
                    print(f"{provider}/{name}:{number}: {error.json_path}: {error.message}")
    print(f"{checked} bodies checked, {faults} invalid")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
