#!/usr/bin/python3
"""Golden answers of Draft202012Validator.check_schema for the schema check's tests.

Writes tests/fixtures/json_schema/check_schema.json: a list of
{"source", "schema", "error"} where "error" is null for a valid schema, else the message
of the SchemaError that check_schema raises. The schemas are a hand-written table plus
every schema (and every remote document) of Debian's json-schema-test-suite, plus a seeded
random table that mixes the meta-schema's keywords with values of every JSON kind.

Run with Debian's interpreter, whose python3-jsonschema is the oracle:
    /usr/bin/python3 tests/tools/gen_json_schema_golden.py

The validator visits additionalProperties' extra keys as a set, so which error comes first
can depend on string hashing (it changes from one process to the next). The answers here are
taken with that set visited in the caller's key order, one of the orders Python can take and
the one the C++ check uses; a case whose message would change under the reverse order is
marked "error_varies": true.
"""
import json
import math
import os
import pathlib
import random

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUITE = pathlib.Path("/usr/share/json-schema-test-suite")
OUT = ROOT / "tests" / "fixtures" / "json_schema" / "check_schema.json"

NAN = float("nan")
INF = float("inf")

# (name, schema): valid and invalid schemas covering each meta-schema keyword, the
# message forms and Python's repr of the offending value.
TABLE = [
    # Shapes of the whole document.
    ("empty object", {}),
    ("true", True),
    ("false", False),
    ("number document", 5),
    ("float document", 2.5),
    ("text document", "x"),
    ("null document", None),
    ("list document", []),
    ("list of schemas as document", [{"type": "string"}]),
    # type
    ("type object", {"type": "object"}),
    ("type list", {"type": ["string", "null"]}),
    ("type number", {"type": 5}),
    ("type unknown name", {"type": "foo"}),
    ("type repeated", {"type": ["string", "string"]}),
    ("type empty list", {"type": []}),
    ("type list with number", {"type": ["string", 1]}),
    ("type boolean", {"type": True}),
    ("type text with quote", {"type": "it's"}),
    ("type text with both quotes", {"type": "it's \"x\""}),
    ("type text with controls", {"type": "a\tb\nc\rd\x00e\x7f"}),
    ("type text non-ascii printable", {"type": "h\u00e9llo \u4e16\u754c"}),
    ("type text non-printable", {"type": "\u00a0\u2028\u200b\U000e0001"}),
    ("type text astral", {"type": "\U0001f600"}),
    ("type text backslash", {"type": "a\\b"}),
    # Core vocabulary.
    ("$id text", {"$id": "https://example.com/s"}),
    ("$id number", {"$id": 5}),
    ("$schema number", {"$schema": 5}),
    ("$schema other draft", {"$schema": "http://json-schema.org/draft-07/schema#"}),
    ("$ref number", {"$ref": 5}),
    ("$ref text", {"$ref": "#/$defs/a", "$defs": {"a": {}}}),
    ("$dynamicRef list", {"$dynamicRef": ["#a"]}),
    ("$anchor good", {"$anchor": "a-b.c_d"}),
    ("$anchor leading digit", {"$anchor": "1a"}),
    ("$anchor trailing newline", {"$anchor": "a\n"}),
    ("$anchor inner newline", {"$anchor": "a\nb"}),
    ("$anchor empty", {"$anchor": ""}),
    ("$anchor number", {"$anchor": 1}),
    ("$dynamicAnchor bad", {"$dynamicAnchor": "#x"}),
    ("$vocabulary good", {"$vocabulary": {"https://example.com/v": True}}),
    ("$vocabulary not boolean", {"$vocabulary": {"https://example.com/v": 1}}),
    ("$vocabulary list", {"$vocabulary": []}),
    ("$comment number", {"$comment": 5}),
    ("$defs number", {"$defs": 5}),
    ("$defs member number", {"$defs": {"a": 5}}),
    ("$defs member bad nested", {"$defs": {"a": {"$defs": {"b": {"type": 1}}}}}),
    ("definitions member number", {"definitions": {"a": 5}}),
    ("definitions list", {"definitions": []}),
    ("$recursiveAnchor bad", {"$recursiveAnchor": "1"}),
    ("$recursiveRef number", {"$recursiveRef": 1}),
    # Applicator vocabulary.
    ("allOf empty", {"allOf": []}),
    ("anyOf empty", {"anyOf": []}),
    ("oneOf empty", {"oneOf": []}),
    ("allOf object", {"allOf": {}}),
    ("allOf member number", {"allOf": [{}, 5]}),
    ("anyOf members", {"anyOf": [{"type": "string"}, False]}),
    ("oneOf member bad nested", {"oneOf": [{"items": {"type": 3}}]}),
    ("not number", {"not": 5}),
    ("not schema", {"not": {"type": "null"}}),
    ("if then else", {"if": {}, "then": {}, "else": {}}),
    ("then number", {"then": 1}),
    ("prefixItems empty", {"prefixItems": []}),
    ("prefixItems object", {"prefixItems": {}}),
    ("items list", {"items": [{}]}),
    ("items false", {"items": False}),
    ("items bad nested", {"items": {"type": 5}}),
    ("contains text", {"contains": "x"}),
    ("properties number", {"properties": 5}),
    ("properties member number", {"properties": {"a": 5}}),
    ("properties member null", {"properties": {"a": None}}),
    ("properties nested bad", {"properties": {"a": {"properties": {"b": {"minLength": -1}}}}}),
    ("properties deep definitions", {"properties": {"a": {"definitions": 5}}}),
    ("patternProperties good", {"patternProperties": {"^a": {}}}),
    ("patternProperties member bad", {"patternProperties": {"^a": 1}}),
    ("patternProperties bad regex", {"patternProperties": {"(": {}}}),
    ("additionalProperties number", {"additionalProperties": 5}),
    ("additionalProperties false", {"additionalProperties": False}),
    ("dependentSchemas bad", {"dependentSchemas": {"a": [1]}}),
    ("propertyNames number", {"propertyNames": 1}),
    ("unevaluatedItems number", {"unevaluatedItems": 1}),
    ("unevaluatedProperties list", {"unevaluatedProperties": []}),
    ("dependencies schema", {"dependencies": {"a": {"type": "string"}}}),
    ("dependencies names", {"dependencies": {"a": ["b", "c"]}}),
    ("dependencies number", {"dependencies": {"a": 5}}),
    ("dependencies bad schema", {"dependencies": {"a": {"type": 3}}}),
    ("dependencies repeated names", {"dependencies": {"a": ["b", "b"]}}),
    # Validation vocabulary.
    ("minLength negative", {"minLength": -1}),
    ("minLength integral float", {"minLength": 1.0}),
    ("minLength fraction", {"minLength": 1.5}),
    ("minLength boolean", {"minLength": True}),
    ("minLength negative float", {"minLength": -1.0}),
    ("minLength negative fraction", {"minLength": -0.5}),
    ("minLength huge integral float", {"minLength": 1e300}),
    ("minLength big integer", {"minLength": 18446744073709551615}),
    ("minLength very negative", {"minLength": -9223372036854775808}),
    ("minLength infinity", {"minLength": INF}),
    ("minLength nan", {"minLength": NAN}),
    ("minLength text", {"minLength": "1"}),
    ("maxItems small float", {"maxItems": 1e-05}),
    ("maxProperties exponent float", {"maxProperties": 1e16}),
    ("minContains negative", {"minContains": -2}),
    ("maxContains null", {"maxContains": None}),
    ("multipleOf zero", {"multipleOf": 0}),
    ("multipleOf negative float", {"multipleOf": -0.5}),
    ("multipleOf zero float", {"multipleOf": 0.0}),
    ("multipleOf nan", {"multipleOf": NAN}),
    ("multipleOf text", {"multipleOf": "2"}),
    ("multipleOf positive", {"multipleOf": 0.01}),
    ("maximum text", {"maximum": "1"}),
    ("minimum boolean", {"minimum": False}),
    ("exclusiveMaximum list", {"exclusiveMaximum": [1]}),
    ("exclusiveMinimum negative infinity", {"exclusiveMinimum": -INF}),
    ("pattern number", {"pattern": 5}),
    ("pattern bad regex", {"pattern": "("}),
    ("required repeated", {"required": ["a", "a"]}),
    ("required number item", {"required": [1]}),
    ("required text", {"required": "a"}),
    ("required boolean", {"required": True}),
    ("required empty", {"required": []}),
    ("required later item", {"required": ["a", "b", None]}),
    ("dependentRequired bad", {"dependentRequired": {"a": [1]}}),
    ("dependentRequired repeated", {"dependentRequired": {"a": ["x", "x"]}}),
    ("enum number", {"enum": 5}),
    ("enum empty", {"enum": []}),
    ("enum mixed", {"enum": [1, "a", None, {"b": [True]}]}),
    ("const anything", {"const": {"a": [1, 2.5]}}),
    ("uniqueItems text", {"uniqueItems": "yes"}),
    ("uniqueItems number", {"uniqueItems": 1}),
    # Meta-data, format and content vocabularies.
    ("title number", {"title": 5}),
    ("description list", {"description": ["a"]}),
    ("deprecated text", {"deprecated": "x"}),
    ("readOnly number", {"readOnly": 0}),
    ("writeOnly null", {"writeOnly": None}),
    ("examples number", {"examples": 5}),
    ("examples list", {"examples": [1, "a"]}),
    ("default anything", {"default": [1, {"a": None}]}),
    ("format number", {"format": 5}),
    ("format unknown name", {"format": "no-such-format"}),
    ("contentMediaType number", {"contentMediaType": 5}),
    ("contentEncoding list", {"contentEncoding": []}),
    ("contentSchema number", {"contentSchema": 5}),
    # Unknown keywords and values in the messages.
    ("unknown keyword", {"x-unknown": 5}),
    ("message shows a mapping", {"dependencies": {"a": {"type": 3, "b": [1.0, None, "c"]}}}),
    ("message shows nested lists", {"type": [["a"], {"b": False}]}),
    ("message shows float forms", {"type": [0.1, 1e22, -0.0, 1e-7, 123456789.0]}),
    ("first error in meta-schema order", {"title": 5, "$id": 5}),
    ("first error among properties", {"properties": {"a": {"type": 1}, "b": {"type": 2}}}),
    ("items first bad element", {"required": ["a", 1, 2]}),
    ("valid response-format schema", {
        "type": "object",
        "title": "Answer",
        "properties": {
            "name": {"type": "string", "description": "who"},
            "age": {"type": "integer", "minimum": 0},
            "tags": {"type": "array", "items": {"type": "string"}, "uniqueItems": True},
            "kind": {"enum": ["a", "b"]},
            "ref": {"$ref": "#/$defs/Item"},
        },
        "required": ["name", "age"],
        "additionalProperties": False,
        "$defs": {"Item": {"type": "object", "properties": {"x": {"anyOf": [{"type": "null"}, {"type": "number"}]}}}},
    }),
    ("deep valid nesting", {"items": {"items": {"items": {"items": {"items": {"items": {"type": "string"}}}}}}}),
    ("deep invalid nesting", {"items": {"items": {"items": {"items": {"items": {"items": {"type": 7}}}}}}}),
]


KEYWORDS = [
    "$id", "$schema", "$ref", "$anchor", "$dynamicRef", "$dynamicAnchor", "$vocabulary",
    "$comment", "$defs", "definitions", "dependencies", "$recursiveAnchor", "$recursiveRef",
    "allOf", "anyOf", "oneOf", "not", "if", "then", "else", "dependentSchemas", "prefixItems",
    "items", "contains", "properties", "patternProperties", "additionalProperties",
    "propertyNames", "unevaluatedItems", "unevaluatedProperties", "type", "const", "enum",
    "multipleOf", "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum", "maxLength",
    "minLength", "pattern", "maxItems", "minItems", "uniqueItems", "maxContains", "minContains",
    "maxProperties", "minProperties", "required", "dependentRequired", "title", "description",
    "default", "deprecated", "readOnly", "writeOnly", "examples", "format", "contentEncoding",
    "contentMediaType", "contentSchema", "x-other",
]
TEXTS = ["", "a", "string", "integer", "null", "object", "array", "number", "boolean", "foo",
         "#", "#meta", "#/$defs/a", "_a.b-c", "1a", "a b", "https://example.com/x", "^a$",
         "it's", "\u00e9\u4e16", "a\n"]


def random_value(rng, depth):
    kind = rng.randrange(10 if depth < 3 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, 1, 2, -1, 7, 2**63 - 1, -2**63, 2**64 - 1])
    if kind == 2:
        return rng.choice([0.0, -0.0, 1.0, 2.5, -3.0, 0.5, 1e300, 1e-300, 3.0e16, NAN, INF, -INF])
    if kind in (3, 4, 5):
        return rng.choice(TEXTS)
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return random_schema(rng, depth + 1)


def random_schema(rng, depth):
    if depth >= 3 or rng.random() < 0.1:
        return rng.choice([True, False, {}])
    schema = {}
    for _ in range(rng.randrange(1, 4)):
        keyword = rng.choice(KEYWORDS)
        roll = rng.random()
        if roll < 0.35:
            # A mapping or list of subschemas, the shapes the applicators expect.
            if rng.random() < 0.5:
                value = {rng.choice(TEXTS): random_schema(rng, depth + 1)
                         for _ in range(rng.randrange(1, 3))}
            else:
                value = [random_schema(rng, depth + 1) for _ in range(rng.randrange(3))]
        elif roll < 0.5:
            value = random_schema(rng, depth + 1)
        elif roll < 0.6:
            value = [rng.choice(TEXTS) for _ in range(rng.randrange(4))]
        else:
            value = random_value(rng, depth)
        schema[keyword] = value
    return schema


def random_cases():
    # GOLDEN_SEED and GOLDEN_RANDOM make a longer comparison run; commit the defaults.
    rng = random.Random(int(os.environ.get("GOLDEN_SEED", "20261217")))
    count = int(os.environ.get("GOLDEN_RANDOM", "600"))
    return [(f"random {i}", random_schema(rng, 0)) for i in range(count)]


def answer(schema, reverse=False):
    from jsonschema import Draft202012Validator, _validators, exceptions

    def ordered(keys):
        keys = list(dict.fromkeys(keys))
        return keys[::-1] if reverse else keys

    # The one set the validator iterates; see the module docstring.
    _validators.set = ordered
    try:
        Draft202012Validator.check_schema(schema)
    except exceptions.SchemaError as error:
        return error.message
    finally:
        del _validators.set
    return None


def suite_cases():
    cases = []
    for path in sorted((SUITE / "tests").rglob("*.json")):
        rel = path.relative_to(SUITE / "tests")
        for group in json.loads(path.read_text()):
            cases.append((f"suite {rel}: {group['description']}", group["schema"]))
    for path in sorted((SUITE / "remotes").rglob("*.json")):
        cases.append((f"suite remote {path.relative_to(SUITE)}", json.loads(path.read_text())))
    return cases


def all_cases():
    return TABLE + suite_cases() + random_cases()


def main():
    rows = []
    for name, schema in all_cases():
        row = {"source": name, "schema": schema, "error": answer(schema)}
        if answer(schema, reverse=True) != row["error"]:
            row["error_varies"] = True
        rows.append(row)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(rows, indent=1, ensure_ascii=False) + "\n")
    bad = sum(1 for r in rows if r["error"] is not None)
    varies = sum(1 for r in rows if r.get("error_varies"))
    print(f"wrote {OUT.relative_to(ROOT)}: {len(rows)} schemas, {bad} invalid, {varies} varying")


if __name__ == "__main__":
    main()
