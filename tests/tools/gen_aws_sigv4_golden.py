#!/usr/bin/env python3
"""Golden SigV4 signatures for tests/qorv_clients/aws/sigv4_test.cpp.

Each case is signed by a small hmac/hashlib rendering of the published algorithm; the
published test-suite signatures are checked against it, and when botocore is importable its
signer (with a frozen clock) must give the same Authorization header. Writes
tests/fixtures/aws/sigv4_golden.json.

Client folder it checks: qorv_clients/aws (sigv4).
"""
import datetime
import hashlib
import hmac
import json
import pathlib
import urllib.parse

SUITE_KEY = ("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
BEDROCK_KEY = ("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")
TOKEN = "IQoJb3JpZ2luX2VjEXAMPLE//////////wEaCXVzLWVhc3QtMSJHMEUCIQD+example=="

BODY = json.dumps({"messages": [{"role": "user", "content": [{"text": "Hello"}]}]},
                  separators=(",", ":"))


def model_target(model_id, operation, query=""):
    path = "/model/" + urllib.parse.quote(model_id, safe="-_.~") + "/" + operation
    return path + ("?" + query if query else "")


CASES = [
    # Published test-suite requests (service "service", 2015-08-30T12:36:00Z).
    dict(name="suite get-vanilla", method="GET", scheme="https", host="example.amazonaws.com",
         target="/", headers=[], body="", region="us-east-1", service="service",
         key=SUITE_KEY, token=None, time="20150830T123600Z",
         published="5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
    dict(name="suite post-vanilla", method="POST", scheme="https", host="example.amazonaws.com",
         target="/", headers=[], body="", region="us-east-1", service="service",
         key=SUITE_KEY, token=None, time="20150830T123600Z",
         published="5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"),
    dict(name="suite get-vanilla-query-order-key-case", method="GET", scheme="https",
         host="example.amazonaws.com", target="/?Param2=value2&Param1=value1", headers=[],
         body="", region="us-east-1", service="service", key=SUITE_KEY, token=None,
         time="20150830T123600Z",
         published="b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"),
    # Bedrock Runtime requests as our client sends them.
    dict(name="model id with colons", method="POST", scheme="https",
         host="bedrock-runtime.us-east-1.amazonaws.com",
         target=model_target("anthropic.claude-3-haiku-20240307-v1:0", "converse"),
         headers=[("Content-Type", "application/json")], body=BODY, region="us-east-1",
         service="bedrock", key=BEDROCK_KEY, token=None, time="20261218T060000Z"),
    dict(name="inference profile id", method="POST", scheme="https",
         host="bedrock-runtime.us-west-2.amazonaws.com",
         target=model_target("us.anthropic.claude-3-5-sonnet-20241022-v2:0", "converse-stream"),
         headers=[("Content-Type", "application/json")], body=BODY, region="us-west-2",
         service="bedrock", key=BEDROCK_KEY, token=None, time="20261218T235959Z"),
    dict(name="ARN with a slash", method="POST", scheme="https",
         host="bedrock-runtime.us-west-2.amazonaws.com",
         target=model_target(
             "arn:aws:bedrock:us-west-2:123456789012:inference-profile/us.meta.llama3-1-8b-instruct-v1:0",
             "converse"),
         headers=[("Content-Type", "application/json")], body=BODY, region="us-west-2",
         service="bedrock", key=BEDROCK_KEY, token=None, time="20261218T060000Z"),
    dict(name="model id with a space and a tilde", method="POST", scheme="https",
         host="bedrock-runtime.eu-central-1.amazonaws.com",
         target=model_target("my model~v1", "converse"),
         headers=[("Content-Type", "application/json")], body=BODY, region="eu-central-1",
         service="bedrock", key=BEDROCK_KEY, token=None, time="20261218T060000Z"),
    dict(name="non-default port", method="POST", scheme="http", host="127.0.0.1:8443",
         target=model_target("amazon.nova-lite-v1:0", "converse"),
         headers=[("Content-Type", "application/json")], body=BODY, region="us-east-1",
         service="bedrock", key=BEDROCK_KEY, token=None, time="20261218T060000Z"),
    dict(name="session token", method="POST", scheme="https",
         host="bedrock-runtime.us-east-1.amazonaws.com",
         target=model_target("amazon.nova-lite-v1:0", "converse"),
         headers=[("Content-Type", "application/json")], body=BODY, region="us-east-1",
         service="bedrock", key=BEDROCK_KEY, token=TOKEN, time="20261218T060000Z"),
    dict(name="control-plane host, encoded query", method="GET", scheme="https",
         host="bedrock.us-east-1.amazonaws.com",
         target="/inference-profiles/us.amazon.nova-lite-v1%3A0?b=2&a=x%20y&a=b",
         headers=[], body="", region="us-east-1", service="bedrock", key=BEDROCK_KEY,
         token=None, time="20261218T060000Z"),
]


def hmac256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def oracle(case):
    date = case["time"][:8]
    headers = {"host": case["host"], "x-amz-date": case["time"]}
    for name, value in case["headers"]:
        headers[name.lower()] = " ".join(value.split())
    if case["token"]:
        headers["x-amz-security-token"] = case["token"]
    names = sorted(headers)
    path, _, query = case["target"].partition("?")
    pairs = sorted(tuple(p.split("=", 1)) if "=" in p else (p, "")
                   for p in query.split("&") if p)
    canonical = "\n".join([
        case["method"],
        urllib.parse.quote(path or "/", safe="/~"),
        "&".join(k + "=" + v for k, v in pairs),
        "".join(n + ":" + headers[n] + "\n" for n in names),
        ";".join(names),
        hashlib.sha256(case["body"].encode()).hexdigest(),
    ])
    scope = "/".join([date, case["region"], case["service"], "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", case["time"], scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = hmac256(("AWS4" + case["key"][1]).encode(), date)
    for part in (case["region"], case["service"], "aws4_request"):
        key = hmac256(key, part)
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    authorization = ("AWS4-HMAC-SHA256 Credential=" + case["key"][0] + "/" + scope +
                     ", SignedHeaders=" + ";".join(names) + ", Signature=" + signature)
    return canonical, to_sign, signature, authorization


def botocore_authorization(case):
    try:
        from unittest import mock

        from botocore.auth import SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
    except ImportError:
        return None
    frozen = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    request = AWSRequest(method=case["method"],
                         url=case["scheme"] + "://" + case["host"] + case["target"],
                         data=case["body"].encode(), headers=dict(case["headers"]))
    credentials = Credentials(case["key"][0], case["key"][1], case["token"])
    with mock.patch("botocore.auth.get_current_datetime", return_value=frozen):
        SigV4Auth(credentials, case["service"], case["region"]).add_auth(request)
    return request.headers["Authorization"]


def main():
    out = []
    checked = 0
    for case in CASES:
        canonical, to_sign, signature, authorization = oracle(case)
        if "published" in case:
            assert signature == case["published"], case["name"]
        boto = botocore_authorization(case)
        if boto is not None:
            assert boto == authorization, (case["name"], boto, authorization)
            checked += 1
        out.append({
            "name": case["name"], "method": case["method"], "host": case["host"],
            "target": case["target"], "headers": [list(h) for h in case["headers"]],
            "body": case["body"], "region": case["region"], "service": case["service"],
            "access_key_id": case["key"][0], "secret_access_key": case["key"][1],
            "session_token": case["token"], "amz_date": case["time"],
            "canonical_request": canonical, "string_to_sign": to_sign,
            "authorization": authorization,
        })
    path = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "aws" / "sigv4_golden.json"
    path.write_text(json.dumps(out, indent=2) + "\n")
    print(f"wrote {len(out)} cases to {path}; {checked} cross-checked with botocore")


if __name__ == "__main__":
    main()
