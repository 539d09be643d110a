#!/usr/bin/env python3
"""Validates every request body in tests/fixtures/openai/*.request.json (the bodies the
invoker's wire tests assert it sends) against the CreateResponse schema of the OpenAI
OpenAPI document. Exits non-zero and names the first fault of each invalid body.

    python3 tests/tools/check_openai_requests.py [path/to/openapi.yaml]

A oneOf that carries an OpenAPI discriminator is read as anyOf (see relax below). The
document's EasyInputMessage lists only input parts as content; an assistant message's
earlier answer is sent as output text there (the shape the Responses API accepts and
returns), so for role "assistant" its content items are checked against the output-message
content schema instead.
"""
import glob
import json
import os
import sys

import jsonschema
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DEFAULT_DOC = os.path.normpath(os.path.join(ROOT, "..", "..", "shared", "wire", "openai", "openapi.yaml"))


def main():
    doc_path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("OPENAI_OPENAPI", DEFAULT_DOC)
    if not os.path.exists(doc_path):
        doc_path = "/work/shared/wire/openai/openapi.yaml"
    with open(doc_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    schemas = doc["components"]["schemas"]
    # The assistant content rule above.
    easy = schemas["EasyInputMessage"]
    content = easy["properties"]["content"]
    easy["if"] = {"properties": {"role": {"const": "assistant"}}}
    easy["then"] = {"properties": {"content": {"anyOf": [
        {"type": "string"},
        {"type": "array", "items": {"oneOf": [
            {"type": "object", "required": ["type", "text"],
             "properties": {"type": {"const": "output_text"}, "text": {"type": "string"}}},
            {"$ref": "#/components/schemas/RefusalContent"}]}}]}}}
    easy["else"] = {"properties": {"content": content}}
    easy["properties"] = dict(easy["properties"])
    easy["properties"].pop("content")

    # A oneOf with an OpenAPI discriminator picks its branch by the "type" field; plain JSON
    # Schema would also count the branches that merely overlap (a message entry has no
    # "type"), so such a oneOf is read as anyOf.
    def relax(node):
        if isinstance(node, dict):
            if "oneOf" in node and "discriminator" in node:
                node["anyOf"] = node.pop("oneOf")
            for v in node.values():
                relax(v)
        elif isinstance(node, list):
            for v in node:
                relax(v)
    relax(doc["components"])

    root = {"components": doc["components"], "$ref": "#/components/schemas/CreateResponse"}
    validator = jsonschema.Draft202012Validator(root)
    failures = 0
    files = sorted(glob.glob(os.path.join(ROOT, "tests", "fixtures", "openai", "*.request.json")))
    for path in files:
        with open(path, encoding="utf-8") as f:
            body = json.load(f)
        errors = sorted(validator.iter_errors(body), key=lambda e: list(e.absolute_path))
        name = os.path.relpath(path, ROOT)
        if errors:
            failures += 1
            best = jsonschema.exceptions.best_match(errors)
            print("%s: %s at %s" % (name, best.message[:300], "/".join(map(str, best.absolute_path))))
        else:
            print("%s: valid" % name)
    print("%d of %d request bodies valid" % (len(files) - failures, len(files)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
