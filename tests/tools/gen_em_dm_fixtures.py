#!/usr/bin/env python3
"""Writes the recorded bodies and expected requests of the embedding and decision providers
(tests/fixtures/<provider>/NAME.json, NAME.request.json), and the bodies their invoker tests
answer with by name (answers.json, errors.json: one entry per case, the test's table keeps
the expected outcome). The base64 vectors are the
little-endian float32 bytes Python's struct module packs, so the decoder is checked against
an outside encoder. Run from the repository root; commit what it writes."""
import base64
import json
import struct

FIXTURES = "tests/fixtures"
# The urgent, team and severity questions of the TypeSafe requests.
TYPESAFE_QUESTIONS = {
    "urgent": {"type": "noul", "instructions": "Is it urgent?"},
    "team": {"type": "choice", "instructions": "Which team?",
             "criteria": {"billing": "Money", "support": None}},
    "severity": {"type": "score", "instructions": "How severe?", "criteria": ["minor", "major"]}}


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
        "questions": TYPESAFE_QUESTIONS})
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
    invoker_test_bodies()


def invoker_test_bodies():
    def openai_error(message, kind, code):
        return {"error": {"message": message, "type": kind, "code": code}}

    write("openai_em/out_of_order.json", {
        "object": "list",
        "data": [{"object": "embedding", "index": 2, "embedding": [3, 3]},
                 {"object": "embedding", "index": 0, "embedding": [1, 1]},
                 {"object": "embedding", "index": 1, "embedding": [2, 2]}],
        "model": "text-embedding-3-small", "usage": {"prompt_tokens": 3, "total_tokens": 3}})
    write("openai_em/out_of_order.request.json",
          {"input": ["a", "b", "c"], "model": "text-embedding-3-small", "dimensions": 2})
    def listed(*entries):
        return {"object": "list", "data": list(entries)}

    def entry(vector, index=None):
        return {"embedding": [vector]} if index is None else {"index": index, "embedding": [vector]}

    # The answers to three inputs whose "index" must name each input once.
    write("openai_em/answers.json", {
        "no_data": {"object": "list"},
        "index_permuted": listed(entry(2, 1), entry(1, 0), entry(3, 2)),
        "index_none": listed(entry(7), entry(8), entry(9)),
        "index_twice": listed(entry(1, 0), entry(2, 0), entry(3, 2)),
        "index_on_some": listed(entry(1, 0), entry(2), entry(3, 2)),
        "index_past_the_inputs": listed(entry(1, 0), entry(2, 1), entry(3, 3)),
        "index_negative": listed(entry(1, -1), entry(2, 1), entry(3, 2)),
        "index_a_text": listed(entry(1, "0"), entry(2, 1), entry(3, 2)),
        "index_short": listed(entry(1, 0), entry(2, 1))})
    write("openai_em/errors.json", {
        "rate_limit": openai_error("Slow down", "requests", "rate_limit_exceeded"),
        "invalid_api_key": openai_error("Bad key", "invalid_request_error", "invalid_api_key"),
        "server": {"error": {"message": "x"}}})

    write("jina/multimodal.json", {"data": [{"index": 1, "embedding": [], "embeddings": [2, 2]},
                                            {"index": 0, "embedding": [1, 1]}]})
    write("jina/multimodal.request.json", {
        "model": "jina-clip-v2",
        "input": [{"text": "a cat"}, {"image": "data:image/png;base64,AQID"}],
        "task": "from-model-kwargs", "dimensions": 2})
    write("jina/answers.json", {
        "one": {"data": [{"embedding": [1.0]}]},
        "three": {"data": [{"embedding": [3]}]},
        "no_data": {"model": "m"},
        "no_embedding": {"data": [{"index": 0}]}})
    write("jina/errors.json", {
        "bad_request": {"detail": "bad"}, "bad_key": {"detail": "key"},
        "no_model": {"detail": "model"}, "rate_limit": {"detail": "slow"},
        "server": {"detail": "x"}})

    write("vllm/answers.json", {
        "one": {"data": [{"embedding": [1]}]},
        "four": {"data": [{"embedding": [4]}]},
        "empty_data": {"data": []},
        "no_data": {"object": "list"},
        "a_list": [1, 2],
        "no_embedding": {"data": [{"index": 0}]},
        "text_in_vector": {"data": [{"embedding": ["x"]}]}})
    write("vllm/errors.json", {"busy": {"detail": "busy"}, "boom": {"detail": "boom"}})

    write("openai_dm/full.json", {
        "answers": [
            {"name": "urgent", "type": "predicate", "probability": 0.8},
            {"name": "team", "type": "choice", "choice": "ops", "confidence": None,
             "probabilities": [{"value": "ops", "probability": 0.7},
                               {"value": "web", "probability": 0.3}]},
            {"name": "severity", "type": "score", "score": 2, "confidence": 0.9,
             "probabilities": [{"value": 1, "probability": 0.2, "label": "low"},
                               {"value": 2, "probability": 0.8, "label": "high"}]}],
        "usage": {"input_tokens": 100, "output_tokens": 20,
                  "input_tokens_details": {"cached_tokens": 40},
                  "output_tokens_details": {"reasoning_tokens": 5}}})
    write("openai_dm/full.request.json", {
        "model": "decider-1",
        "input": [{"role": "user", "content": [
            {"type": "input_text",
             "text": "{\n  \"ticket\": \"Caf\u00e9 down\",\n  \"shot\": \"<image #1: s.png>\"\n}"},
            {"detail": "high", "type": "input_image", "image_url": "data:image/png;base64,AQID"},
            {"type": "input_text", "text": "extra note"}]}],
        "questions": [
            {"name": "urgent", "type": "predicate",
             "instructions": "Is it urgent?\n\nAnswer true if: users are blocked\n"
                             "Answer false if: cosmetic"},
            {"name": "team", "type": "choice", "instructions": "Which team?",
             "choices": [{"value": "ops"}, {"value": "web", "description": ""}]},
            {"name": "severity", "type": "score", "instructions": "How bad?",
             "levels": [{"label": "low"}, {"label": "high"}]}],
        "temperature": 0})
    write("openai_dm/answers.json", {
        "unknown_type": {"answers": [{"name": "q", "type": "noul", "probability": 0.5}]},
        "no_name": {"answers": [{"type": "predicate", "probability": 0.5}]},
        "score_without_label": {"answers": [
            {"name": "q", "type": "score", "score": 1,
             "probabilities": [{"value": 1, "probability": 1}]}]},
        "null_probabilities": {"answers": [
            {"name": "q", "type": "choice", "choice": "a", "probabilities": None}]},
        "probability_over_one": {"answers": [
            {"name": "q", "type": "predicate", "probability": 1.5}]},
        "misfit_choice": {"answers": [{"name": "team", "type": "choice", "choice": "sales"}]},
        "refusal_and_duplicates": {
            "answers": [{"name": "a", "type": "predicate", "probability": 0.1},
                        {"name": "b", "type": "refusal", "probability": 7},
                        {"name": "a", "type": "predicate", "probability": 0.9}],
            "usage": {"input_tokens": 100, "output_tokens": 1,
                      "input_tokens_details": {"cached_tokens": 80, "cache_write_tokens": 30}}}})
    write("openai_dm/errors.json", {
        "rate_limit": openai_error("Slow down", "requests", "rate_limit_exceeded")})

    write("openrouter_dm/refund.json", {
        "answers": {"refund": {"type": "noul", "noul": 0.7}},
        "usage": {"input_tokens": 4, "output_tokens": 1}, "provider": "typesafe", "is_byok": True})
    write("openrouter_dm/errors.json", {
        "no_auth": {"error": {"message": "No auth", "code": 401}},
        "no_credits": {"error": {"message": "credits", "code": 402}},
        "budget": {"error": {"message": "budget",
                             "metadata": {"limit_source": "in_flight_budget"}}},
        "flagged": {"error": {"message": "flagged", "metadata": {"reasons": ["x"]}}},
        "down": {"error": {"message": "down"}}})

    write("perplexity/every_question.request.json", {
        "model": "override",
        "state": {"photo": {"type": "image_url",
                            "image_url": {"url": "data:image/png;base64,AQID"}},
                  "notes": ["text", 2]},
        "questions": {
            "b": {"type": "noul", "instructions": "B?", "criteria": {}},
            "a": {"type": "choice", "instructions": ["Which", "one?"],
                  "criteria": {"x": "X", "y": None}},
            "c": {"type": "score", "instructions": "C?", "criteria": ["low", "high"]},
            "d": {"type": "noul", "instructions": "D?"}},
        "seed": 1})
    write("perplexity/every_type.json", {
        "answers": {
            "n": {"type": "noul", "noul": 0.25},
            "c": {"type": "choice", "choice": "x", "confidence": 0.9,
                  "probabilities": {"x": 0.9, "y": 0.1}},
            "s": {"type": "score", "score": 4.0, "confidence": 0.5,
                  "legend": {"1": "poor", "5": "great"}, "probabilities": {"1": 0.5, "5": 0.5}}},
        "usage": {"input_tokens": 7, "output_tokens": 3}})
    a_half = {"a": {"type": "noul", "noul": 0.5}}
    write("perplexity/answers.json", {
        "none": {"answers": {}},
        "a_certain": {"answers": {"a": {"type": "noul", "noul": 1.0}}},
        "no_usage": {"answers": a_half},
        "null_usage": {"answers": a_half, "usage": None},
        "empty_usage": {"answers": a_half, "usage": {}},
        "input_only": {"answers": a_half, "usage": {"input_tokens": 12}},
        "null_input": {"answers": a_half, "usage": {"input_tokens": None}},
        "answer_a_list": {"answers": {"a": [1]}},
        "answer_a_text": {"answers": {"a": "yes"}},
        "refusal": {"answers": {"a": {"type": "refusal"}}},
        "no_type": {"answers": {"a": {"noul": 0.5}}},
        "extra_field": {"answers": {"a": {"type": "noul", "noul": 0.5, "why": "x"}}},
        "legend_not_a_level": {"answers": {"a": {"type": "score", "score": 1.0,
                                                  "legend": {"one": "x"}, "probabilities": {}}}},
        "no_answers": {"usage": {}},
        "usage_a_list": {"answers": {}, "usage": [1]},
        "negative_usage": {"answers": {}, "usage": {"output_tokens": -1}},
        "a_list": [1, 2]})
    write("perplexity/errors.json", {
        "bad_key": {"error": {"message": "key"}}, "rate_limit": {"error": {"message": "slow"}},
        "server": {"error": {"message": "x"}}})

    # Answered by typesafe/system_one.json.
    write("typesafe/three_questions.request.json", {
        "model": "jev-latest", "state": {"ticket": "refund", "n": 2},
        "questions": TYPESAFE_QUESTIONS, "seed": 7})
    write("typesafe/answers.json", {
        "none": {"answers": {}},
        "output_only": {"answers": {}, "usage": {"input_tokens": None, "output_tokens": 4},
                        "provider": ""},
        "byok_not_a_flag": {"answers": {}, "usage": {"input_tokens": 5}, "is_byok": "yes",
                            "provider": "x"},
        "byok": {"answers": {}, "is_byok": True},
        "a_half": {"answers": a_half},
        "answer_a_list": {"answers": {"a": [1]}},
        "refusal": {"answers": {"a": {"type": "refusal"}}},
        "no_type": {"answers": {"a": {"noul": 0.5}}},
        "extra_field": {"answers": {"a": {"type": "noul", "noul": 0.5, "extra": 1}}},
        "answers_a_list": {"answers": []},
        "no_answers": {"usage": {}},
        # Answers to the urgent (noul), team (choice) and severity (score of 3) questions.
        "misfit_type": {"answers": {"urgent": {"type": "choice", "choice": "billing",
                                               "probabilities": {}}}},
        "misfit_choice": {"answers": {"team": {"type": "choice", "choice": "sales",
                                               "probabilities": {}}}},
        "misfit_probability_key": {"answers": {"team": {
            "type": "choice", "choice": "billing", "probabilities": {"billing": 0.5, "x": 0.5}}}},
        "misfit_score_fraction": {"answers": {"severity": {
            "type": "score", "score": 7.5, "legend": {}, "probabilities": {}}}},
        "misfit_score_zero": {"answers": {"severity": {
            "type": "score", "score": 0, "legend": {}, "probabilities": {}}}},
        "misfit_score_key": {"answers": {"severity": {
            "type": "score", "score": 2, "legend": {}, "probabilities": {"4": 0.1}}}},
        "misfit_noul_for_score": {"answers": {"severity": {"type": "noul", "noul": 0.5}}},
        "fitting": {"answers": {
            "urgent": {"type": "noul", "noul": 1.0},
            "team": {"type": "choice", "choice": "support", "confidence": 0.7,
                     "probabilities": {"billing": 0.3, "support": 0.7}},
            "severity": {"type": "score", "score": 3, "legend": {"1": "low", "3": "high"},
                         "probabilities": {"1": 0.2, "3": 0.8}},
            "other": {"type": "choice", "choice": "anything", "probabilities": {}}}},
        "urgent_half": {"answers": {"urgent": {"type": "noul", "noul": 0.5}}}})
    write("typesafe/errors.json", {
        "bad_request": {"error": {"message": "bad"}}, "bad_key": {"error": {"message": "key"}},
        "unpaid": {"error": {"message": "pay"}}, "too_big": {"error": {"message": "big"}},
        "rate_limit": {"error": {"message": "slow"}},
        "too_long": {"error": {"message": "long",
                               "metadata": {"error_type": "max_tokens_exceeded"}}},
        "late": {"error": {"message": "late"}}, "empty": {"error": {}}})


if __name__ == "__main__":
    main()
