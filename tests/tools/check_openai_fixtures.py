#!/usr/bin/env python3
"""Validates the OpenAI fixtures against OpenAI's published OpenAPI document.

Chat Completions (tests/fixtures/<provider>/ of the family): every whole body (*.json)
against CreateChatCompletionResponse, every stream line (*.chunks.txt) against
CreateChatCompletionStreamResponse, every request body the wire tests assert
(*.request.json) against CreateChatCompletionRequest.
Responses (tests/fixtures/openai/): every body against Response, every stream line against
ResponseStreamEvent, every request body against CreateResponse.

Providers add members of their own (reasoning_content, provider, annotations, usage
counters); the document allows extra members, so only what it defines is checked. Members
the document requires must be there for every provider; a provider other than OpenAI may
send null where the document wants a value. Exits non-zero naming the first fault of each
invalid file.

    python3 tests/tools/check_openai_fixtures.py [path/to/openapi.yaml]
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
# document's members, but a member may be null where the document wants a value.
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


def kept_form(error):
    """The assistant turns of a history go as output_text parts of an assistant message, a form
    the document's input items do not list; the invoker keeps it (docs/decisions.md)."""
    error = jsonschema.exceptions.best_match([error])
    instance = error.instance
    if not isinstance(instance, dict) or not str(error.json_path).startswith("$.input["):
        return False
    if instance.get("type") == "output_text":
        return True
    parts = instance.get("content")
    return (instance.get("role") == "assistant" and isinstance(parts, list)
            and any(isinstance(p, dict) and p.get("type") == "output_text" for p in parts))


def first_fault(check, body, provider):
    errors = [e for e in check.iter_errors(body)
              if not (provider in OWN_SHAPE and e.instance is None) and not kept_form(e)]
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
    families = [(provider, response, chunk, request) for provider in PROVIDERS]
    families.append(("openai", validator(doc, "Response"), validator(doc, "ResponseStreamEvent"),
                     validator(doc, "CreateResponse")))
    for provider, response, chunk, request in families:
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
                if provider != "openai" and "error" in payload:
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
