#!/usr/bin/env python3
"""Writes the recorded bodies and expected requests of the Bedrock, Cohere, Voyage AI, Hugging
Face and Snowflake Cortex embedding invokers (tests/fixtures/<provider>/NAME.json, NAME.request.json),
shaped after each provider's published API reference. Snowflake has no official client of its
SQL API to record, so its exchanges (the statement request with its bindings, the 200 result
set, the 202 status, a later partition, the 401 and 422 answers) are written here from the
published SQL API v2 reference. The base64 vectors are the little-endian
float32 bytes Python's struct module packs, so our decoder is checked against an outside
encoder. Run from the repository root; commit what it writes.

Client folders whose exchanges it writes: qorv_clients/cohere, qorv_clients/voyage,
qorv_clients/huggingface, qorv_clients/aws and qorv_clients/snowflake (the last from the
published reference: no official client exists).
"""
import base64
import json
import os
import struct

FIXTURES = "tests/fixtures"
PNG = "data:image/png;base64," + base64.b64encode(b"\x01\x02\x03").decode()


def write(path, value):
    os.makedirs(os.path.dirname(f"{FIXTURES}/{path}"), exist_ok=True)
    with open(f"{FIXTURES}/{path}", "w") as out:
        json.dump(value, out, indent=2)
        out.write("\n")


def cohere_answer(vectors, texts=None):
    answer = {"id": "emb-1", "embeddings": {"float": vectors}}
    if texts is not None:
        answer["texts"] = texts
    answer["meta"] = {"api_version": {"version": "2"}, "billed_units": {"input_tokens": 3}}
    return answer


def cohere():
    write("cohere/texts.request.json", {
        "model": "embed-english-v2.0", "texts": ["alpha", "beta", "gamma"],
        "embedding_types": ["float"], "input_type": "search_document"})
    write("cohere/texts.json", cohere_answer([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]],
                                             ["alpha", "beta", "gamma"]))
    # A text and an image around a text: one `inputs` entry per item, in input order.
    write("cohere/mixed_v4.request.json", {
        "model": "embed-v4.0",
        "inputs": [{"content": [{"type": "text", "text": "a cat"}]},
                   {"content": [{"type": "image_url", "image_url": {"url": PNG}}]},
                   {"content": [{"type": "text", "text": "a dog"}]}],
        "input_type": "search_query", "truncate": "END"})
    write("cohere/mixed_v4.json", cohere_answer([[1.0], [2.0], [3.0]]))
    write("cohere/images.request.json", {
        "model": "embed-english-v3.0", "images": [PNG], "input_type": "search_document"})
    write("cohere/run_texts.json", cohere_answer([[1.0], [2.0]]))
    write("cohere/run_image.json", cohere_answer([[9.0]]))
    write("cohere/run_text.json", cohere_answer([[3.0]]))
    write("cohere/short.json", cohere_answer([[1.0]]))
    write("cohere/errors.json", {
        "bad_request": {"message": "bad"}, "bad_key": {"message": "invalid api token"},
        "rate_limit": {"message": "slow down"}, "server": {"message": "internal error"},
        "too_long": {"message": "input is too long"}})
    write("cohere/no_float.json", {"id": "emb-2", "embeddings": {"int8": [[1]]}})


def voyage_list(entries):
    return {"object": "list", "data": entries, "model": "voyage-3.5",
            "usage": {"total_tokens": 5}}


def voyage():
    vals = [[0.5, -1.25], [0.25, 2.0], [-3.0, 0.125]]
    write("voyage/standard.request.json", {
        "input": ["alpha", "beta", "gamma"], "model": "voyage-3.5", "input_type": "document",
        "enable_auto_chunking": False})
    # Answered out of order: placed by "index".
    write("voyage/standard.json", voyage_list([
        {"object": "embedding", "embedding": vals[2], "index": 2},
        {"object": "embedding", "embedding": vals[0], "index": 0},
        {"object": "embedding", "embedding": vals[1], "index": 1}]))
    packed = base64.b64encode(struct.pack("<2f", 0.5, -1.25)).decode()
    write("voyage/base64.json", voyage_list([
        {"object": "embedding", "embedding": packed, "index": 0}]))
    write("voyage/int8_base64.json", voyage_list([
        {"object": "embedding", "embedding": base64.b64encode(struct.pack("<3b", -128, 0, 127)).decode(),
         "index": 0}]))
    write("voyage/errors.json", {
        "bad_request": {"detail": "bad"}, "bad_key": {"detail": "key"},
        "rate_limit": {"detail": "slow"}, "server": {"detail": "x"}})
    write("voyage/unindexed.json", voyage_list([{"object": "embedding", "embedding": [1.0]}]))
    write("voyage/repeated_index.json", voyage_list([
        {"object": "embedding", "embedding": [1.0], "index": 0},
        {"object": "embedding", "embedding": [2.0], "index": 0}]))
    write("voyage/out_of_range.json", voyage_list([
        {"object": "embedding", "embedding": [1.0], "index": 1}]))
    write("voyage/multimodal.request.json", {
        "inputs": [{"content": [{"type": "text", "text": "a cat"},
                                {"type": "image_base64", "image_base64": PNG}]},
                   {"content": [{"type": "video_base64",
                                 "video_base64": "data:video/mp4;base64,"
                                 + base64.b64encode(b"\x00\x01").decode()}]},
                   {"content": [{"type": "image_url", "image_url": "https://example.com/a.png"}]}],
        "model": "voyage-multimodal-3.5", "input_type": "query"})
    write("voyage/multimodal.json", voyage_list([
        {"object": "embedding", "embedding": [3.0], "index": 2},
        {"object": "embedding", "embedding": [1.0], "index": 0},
        {"object": "embedding", "embedding": [2.0], "index": 1}]))
    write("voyage/context.request.json", {
        "inputs": [["alpha"], ["beta"]], "model": "voyage-context-3", "input_type": None})
    write("voyage/context.json", {"object": "list", "data": [
        {"object": "list", "index": 1, "data": [
            {"object": "embedding", "embedding": [2.5], "index": 1},
            {"object": "embedding", "embedding": [2.0], "index": 0}]},
        {"object": "list", "index": 0, "data": [
            {"object": "embedding", "embedding": [1.0], "index": 0}]}],
        "model": "voyage-context-3", "usage": {"total_tokens": 2}})


def huggingface():
    # Feature-extraction answers: a vector, the 1 x d form, token-level rows, one level deeper.
    write("huggingface/vector.json", [0.25, -0.5, 0.125])
    write("huggingface/row.json", [[0.25, -0.5, 0.125]])
    write("huggingface/tokens.json", [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    write("huggingface/deep.json", [[[1.0, 2.0]]])
    write("huggingface/empty.json", [])
    write("huggingface/errors.json", {"failed": {"error": "Model is overloaded"}})
    write("huggingface/feature_extraction.request.json",
          {"inputs": "alpha", "normalize": True, "truncate": True})


def bedrock():
    # InvokeModel bodies of the three families, after the Bedrock model-parameter reference.
    write("bedrock_em/cohere.request.json", {"texts": ["Hi there!"], "input_type": "search_query"})
    write("bedrock_em/marengo_text.request.json", {
        "inputType": "text", "inputText": "a cat", "embeddingOption": ["visual-text"]})
    write("bedrock_em/marengo_image.request.json", {
        "inputType": "image", "mediaSource": {"base64String": base64.b64encode(b"\x01\x02\x03").decode()},
        "embeddingOption": ["visual-text"]})
    write("bedrock_em/answers.json", {
        "cohere_one": {"id": "e-1", "embeddings": [[0.5, -0.25]], "texts": ["hi there!"],
                       "response_type": "embeddings_floats"},
        "cohere_three": {"id": "e-2", "embeddings": [[1.0], [2.0], [3.0]],
                         "response_type": "embeddings_floats"},
        "cohere_short": {"id": "e-3", "embeddings": [[1.0]], "response_type": "embeddings_floats"},
        "titan_1": {"embedding": [0.1, 0.2], "inputTextTokenCount": 2},
        "titan_2": {"embedding": [0.3, 0.4], "inputTextTokenCount": 2},
        "titan_3": {"embedding": [0.5, 0.6], "inputTextTokenCount": 2},
        "titan_none": {"inputTextTokenCount": 2},
        "marengo_1": {"data": [{"embedding": [7.0, 8.0]}]},
        "marengo_2": {"data": [{"embedding": [9.0, 10.0]}]},
        "marengo_no_data": {},
        "marengo_empty_data": {"data": []},
        "marengo_no_embedding": {"data": [{"embeddingOption": "visual-text"}]},
    })
    arn = "arn:aws:bedrock:eu-west-1:111122223333:application-inference-profile/prof1"
    def profile(models):
        return {"inferenceProfileName": "embeddings", "inferenceProfileArn": arn,
                "models": models, "inferenceProfileId": "prof1", "status": "ACTIVE",
                "type": "APPLICATION"}
    write("bedrock_em/profiles.json", {
        "titan": profile([
            {"modelArn": "arn:aws:bedrock:eu-west-1::foundation-model/amazon.titan-embed-text-v2:0"},
            {"modelArn": "arn:aws:bedrock:eu-west-1::foundation-model/cohere.embed-english-v3"}]),
        "no_models": profile([]),
        "no_model_arn": profile([{}]),
        "no_slash": profile([{"modelArn": "amazon.titan-embed-text-v2:0"}]),
        "unsupported": profile([
            {"modelArn": "arn:aws:bedrock:eu-west-1::foundation-model/meta.llama3-8b-instruct-v1:0"}]),
    })
    write("bedrock_em/errors.json", {
        "throttled": {"message": "Too many requests, please wait before trying again."},
        "validation": {"message": "Malformed input request: #: extraneous key [bad] is not permitted"},
        "denied": {"Message": "You don't have access to the model with the specified model ID."},
        "server": {"message": "The service had an internal error."},
    })


def google():
    # batchEmbedContents (Gemini API), predict and embedContent (Vertex AI), after Google's
    # published REST references.
    def content(*parts):
        return {"role": "user", "parts": list(parts)}
    write("google_em/batch.request.json", {"requests": [
        {"content": content({"text": "alpha"}), "taskType": "RETRIEVAL_DOCUMENT", "title": "Doc",
         "outputDimensionality": 3, "model": "models/gemini-embedding-001"},
        {"content": content({"text": "beta"}), "taskType": "RETRIEVAL_DOCUMENT", "title": "Doc",
         "outputDimensionality": 3, "model": "models/gemini-embedding-001"}]})
    write("google_em/batch.json", {"embeddings": [{"values": [0.1, 0.2, 0.3]},
                                                  {"values": [0.4, 0.5, 0.6]}]})
    pixel = base64.b64encode(b"\x01\x02\x03").decode()
    write("google_em/multimodal.request.json", {"requests": [
        {"content": content({"text": "a cat"}, {"inlineData": {"mimeType": "image/png", "data": pixel}}),
         "model": "models/gemini-embedding-2-preview"}]})
    write("google_em/one.json", {"embeddings": [{"values": [1.0, 2.0]}]})
    write("google_em/predict.request.json", {
        "instances": [{"content": "alpha", "task_type": "RETRIEVAL_QUERY"},
                      {"content": "beta", "task_type": "RETRIEVAL_QUERY"}],
        "parameters": {"outputDimensionality": 2, "autoTruncate": False}})
    write("google_em/predict.json", {"predictions": [
        {"embeddings": {"values": [0.5, 0.25], "statistics": {"truncated": False, "token_count": 1}}},
        {"embeddings": {"values": [0.75, 1.0], "statistics": {"truncated": False, "token_count": 1}}}],
        "metadata": {"billableCharacterCount": 9}})
    write("google_em/answers.json", {
        "embed_1": {"embedding": {"values": [3.0, 4.0]}},
        "embed_2": {"embedding": {"values": [5.0, 6.0]}},
        "embed_none": {"truncated": False},
        "batch_short": {"embeddings": [{"values": [1.0]}]},
        "batch_no_values": {"embeddings": [{}, {"values": [1.0]}]},
        "predict_no_embeddings": {"predictions": [{"content": "x"}]},
    })
    write("google_em/errors.json", {
        "bad_request": {"error": {"code": 400, "message": "Invalid value at 'requests[0].task_type'",
                                  "status": "INVALID_ARGUMENT"}},
        "bad_key": {"error": {"code": 403, "message": "API key not valid.", "status": "PERMISSION_DENIED"}},
        "exhausted": {"error": {"code": 429, "message": "Resource has been exhausted.",
                                "status": "RESOURCE_EXHAUSTED"}},
        "internal": {"error": {"code": 500, "message": "Internal error encountered.", "status": "INTERNAL"}},
    })


def snowflake():
    row = "SELECT {idx} AS idx, AI_EMBED(?, ?)::ARRAY AS vector"
    def statement(n):
        return "SELECT idx, vector FROM (" + " UNION ALL ".join(
            row.replace("{idx}", str(i)) for i in range(n)) + ") ORDER BY idx"
    def bindings(model, texts):
        out = {}
        for i, text in enumerate(texts):
            out[str(2 * i + 1)] = {"type": "TEXT", "value": model}
            out[str(2 * i + 2)] = {"type": "TEXT", "value": text}
        return out
    texts = ["first", "it's; DROP TABLE t; --"]
    write("snowflake_em/two.request.json", {
        "statement": statement(2), "warehouse": "EMBED_WH", "database": "DOCS",
        "bindings": bindings("e5-base-v2", texts)})
    handle = "01b2c3d4-0000-4a5b-0000-000123456789"
    def meta(rows, partitions):
        return {"numRows": rows, "format": "jsonv2",
                "partitionInfo": [{"rowCount": r, "uncompressedSize": 64} for r in partitions],
                "rowType": [
                    {"name": "IDX", "type": "fixed", "nullable": False, "scale": 0, "precision": 1},
                    {"name": "VECTOR", "type": "array", "nullable": True}]}
    def result(data, partitions=None):
        partitions = partitions or [len(data)]
        return {"resultSetMetaData": meta(sum(partitions), partitions), "data": data,
                "code": "090001", "statementStatusUrl": f"/api/v2/statements/{handle}?requestId=r-1",
                "requestId": "r-1", "sqlState": "00000", "statementHandle": handle,
                "message": "Statement executed successfully.", "createdOn": 1766102400000}
    write("snowflake_em/answers.json", {
        "two": result([["0", "[\n  0.1,\n  0.2\n]"], ["1", "[\n  0.3,\n  0.4\n]"]]),
        "one": result([["0", "[0.5, 0.25]"]]),
        "short": result([["0", "[0.1, 0.2]"]]),
        "not_a_list": result([["0", "{\"a\": 1}"], ["1", "[0.3]"]]),
        "running": {"code": "333334",
                    "message": "Asynchronous execution in progress. Use provided query id to "
                               "perform query monitoring and management.",
                    "statementHandle": handle,
                    "statementStatusUrl": f"/api/v2/statements/{handle}?requestId=r-2"},
        "partitioned": result([["0", "[1.0, 2.0]"]], [1, 1]),
        "partition_1": {"data": [["1", "[3.0, 4.0]"]]},
        "cancelled": {"code": "000604", "message": "SQL execution canceled",
                      "statementHandle": handle, "sqlState": "57014"},
    })
    write("snowflake_em/errors.json", {
        "failed_statement": {"code": "002140", "sqlState": "42601", "statementHandle": handle,
                             "message": "SQL compilation error:\nUnknown model 'no-such-model'."},
        "jwt_refused": {"code": "390144", "message": "JWT token is invalid."},
        "pat_expired": {"code": "394400", "message": "Programmatic access token is expired."},
    })


def main():
    bedrock()
    google()
    snowflake()
    google()
    cohere()
    voyage()
    huggingface()


if __name__ == "__main__":
    main()
