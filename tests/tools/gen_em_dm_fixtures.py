#!/usr/bin/env python3
"""Writes the recorded bodies and expected requests of the embedding and decision providers
(tests/fixtures/<provider>/NAME.json, NAME.request.json). The base64 vectors are the
little-endian float32 bytes Python's struct module packs, so the decoder is checked against
an outside encoder. Run from the repository root; commit what it writes."""
import base64
import json
import struct

FIXTURES = "tests/fixtures"


def write(path, value):
    with open(f"{FIXTURES}/{path}", "w") as out:
        json.dump(value, out, indent=2)
        out.write("\n")


def main():
    vals = [[0.0023064255, -0.009327292, 0.015797347], [-0.0142, 0.0, 1e-05],
            [0.123456789012345678, -2.5e-10, 3]]
    write("openai_em/embeddings.json", {
        "object": "list",
        "data": [{"object": "embedding", "index": 2, "embedding": vals[2]},
                 {"object": "embedding", "index": 0, "embedding": vals[0]},
                 {"object": "embedding", "index": 1, "embedding": vals[1]}],
        "model": "text-embedding-3-small",
        "usage": {"prompt_tokens": 6, "total_tokens": 6}})
    write("openai_em/embeddings.request.json",
          {"input": ["alpha", "beta", "gamma"], "model": "text-embedding-3-small", "dimensions": 3})
    packed = base64.b64encode(struct.pack("<3f", 0.5, -1.25, 3.0e-3)).decode()
    write("openai_em/embeddings_base64.json", {
        "object": "list", "data": [{"object": "embedding", "index": 0, "embedding": packed}],
        "model": "text-embedding-3-small", "usage": {"prompt_tokens": 1, "total_tokens": 1}})
    write("openai_em/embeddings_base64.request.json",
          {"input": ["alpha"], "model": "text-embedding-3-small", "encoding_format": "base64"})
    write("azure_openai/embeddings.json", {
        "object": "list", "data": [{"object": "embedding", "index": 0, "embedding": [0.25, -0.5]}],
        "model": "emb-deploy", "usage": {"prompt_tokens": 1, "total_tokens": 1}})
    write("azure_openai/embeddings.request.json", {"input": ["alpha"], "model": "emb-deploy"})
    write("vllm/embedding.json", {
        "id": "embd-1", "object": "list", "created": 1766000000, "model": "served-embedder",
        "data": [{"index": 0, "object": "embedding", "embedding": [0.1, -0.2, 0.30000000000000004]}],
        "usage": {"prompt_tokens": 3, "total_tokens": 3, "completion_tokens": 0}})
    write("vllm/embedding.request.json", {
        "model": "served-embedder",
        "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]})
    write("vllm/embedding_base64.json",
          {"object": "list", "data": [{"index": 0, "object": "embedding", "embedding": packed}]})
    write("jina/embeddings.json", {
        "model": "jina-embeddings-v3", "object": "list",
        "usage": {"total_tokens": 4, "prompt_tokens": 4},
        "data": [{"object": "embedding", "index": 1, "embedding": [2.0, 2.5]},
                 {"object": "embedding", "index": 0, "embedding": [1.0, 1.5]}]})
    write("jina/embeddings.request.json", {
        "model": "jina-embeddings-v3", "input": [{"text": "a"}, {"text": "b"}],
        "task": "retrieval.query"})
    write("jina/embeddings_base64.json", {
        "model": "jina-embeddings-v3", "object": "list",
        "data": [{"object": "embedding", "index": 0, "embedding": packed}]})
    write("jina/embeddings_unindexed.json", {"data": [{"embedding": [9]}, {"embedding": [8]}]})
    write("typesafe/system_one.json", {
        "answers": {
            "urgent": {"type": "noul", "noul": 0.9},
            "team": {"type": "choice", "choice": "billing", "confidence": 0.8,
                     "probabilities": {"billing": 0.8, "support": 0.2}},
            "severity": {"type": "score", "score": 2, "confidence": 0.6,
                         "legend": {"1": "minor", "2": "major"},
                         "probabilities": {"1": 0.4, "2": 0.6}}},
        "usage": {"input_tokens": 11, "output_tokens": 3}, "provider": "typesafe",
        "is_byok": False})
    write("typesafe/system_one.request.json", {
        "model": "jev-latest", "state": "The checkout page has been down for an hour.",
        "questions": {
            "urgent": {"type": "noul", "instructions": "Is it urgent?"},
            "team": {"type": "choice", "instructions": "Which team?",
                     "criteria": {"billing": "Money", "support": None}},
            "severity": {"type": "score", "instructions": "How severe?",
                         "criteria": ["minor", "major"]}}})
    write("openrouter_dm/system_one.json", {
        "answers": {"refund": {"type": "noul", "noul": 0.75}},
        "usage": {"input_tokens": 5, "output_tokens": 1}, "provider": "TypeSafe", "is_byok": True})
    write("openrouter_dm/system_one.request.json", {
        "model": "typesafe/jev-1.13", "state": "A customer requests a refund.",
        "questions": {"refund": {"type": "noul", "instructions": "Refund?"}},
        "provider": {"order": ["typesafe"]}})
    write("perplexity/decisions.json", {
        "answers": {"team": {"type": "choice", "choice": "support", "confidence": 0.7,
                             "probabilities": {"billing": 0.3, "support": 0.7}}},
        "usage": {"input_tokens": 9, "output_tokens": 2}})
    write("perplexity/decisions.request.json", {
        "model": "pplx-decider-v1-27b", "state": "I was charged twice.",
        "questions": {"team": {"type": "choice", "instructions": "Which team?",
                               "criteria": {"billing": None, "support": None}}}})
    write("openai_dm/decisions.json", {
        "answers": [{"name": "team", "type": "choice", "choice": "billing", "confidence": 0.9,
                     "probabilities": [{"value": "billing", "probability": 0.9},
                                       {"value": "support", "probability": 0.1}]}],
        "usage": {"input_tokens": 20, "output_tokens": 4}})


if __name__ == "__main__":
    main()
