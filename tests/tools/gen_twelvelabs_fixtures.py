#!/usr/bin/env python3
"""Writes the recorded bodies and expected requests of the TwelveLabs embedding invoker
(tests/fixtures/twelvelabs/NAME.json, NAME.request.json, errors.json), shaped after the
provider's published API reference (v1.3: POST /embed, POST /embed-v2, the embed tasks; task
ids under "_id", each segment's vector under "float"). The base64 text of the inline image is
Python's own. Run from the repository root; commit what it writes."""
import base64
import json
import os

FIXTURES = "tests/fixtures/twelvelabs"
TASK_ID = "tsk/42 a"  # needs escaping in a path


def write(name, value):
    os.makedirs(FIXTURES, exist_ok=True)
    with open(f"{FIXTURES}/{name}", "w") as out:
        json.dump(value, out, indent=2)
        out.write("\n")


def embed(output, segments, error_message=None):
    result = {}
    if error_message is not None:
        result["error_message"] = error_message
    result["segments"] = segments
    return {"model_name": "marengo3.0", output: result}


def main():
    write("embed_text.json", embed("text_embedding", [{"float": [0.5, -1.25]}]))
    write("embed_image.json", embed("image_embedding", [{"float": [0.25, 2.0]}]))
    write("embed_audio.json", embed("audio_embedding", [
        {"start_offset_sec": 0, "end_offset_sec": 10, "float": [-3.0, 0.125]},
        {"start_offset_sec": 10, "end_offset_sec": 20, "float": [9.0, 9.0]}]))
    write("embed_alpha.json", embed("text_embedding", [{"float": [1.0]}]))
    write("embed_beta.json", embed("text_embedding", [{"float": [2.0]}]))
    write("embed_gamma.json", embed("text_embedding", [{"float": [3.0]}]))
    write("embed_no_segment.json",
          embed("text_embedding", [], "The text could not be embedded."))
    write("embed_no_segment_no_message.json", embed("text_embedding", []))
    write("embed_missing_result.json", {"model_name": "marengo3.0"})

    write("mixed.request.json", {
        "input_type": "multi_input", "model_name": "marengo3.0",
        "multi_input": {
            "input_text": "a cat\non a mat",
            "media_sources": [
                {"media_type": "image", "base64_string": base64.b64encode(b"\x01\x02\x03").decode()},
                {"media_type": "image", "url": "https://example.com/a.png"}]},
        "embedding_uncertainty": False})
    write("mixed.json", {
        "data": [{"embedding": [1.5, -2.5], "embedding_option": "visual"},
                 {"embedding": [7.0, 7.0]}],
        "usage": {"input_tokens": {"text": 4, "image": 2}, "truncated": False}})
    write("mixed_empty.json", {"data": [], "error_message": "No media could be read."})
    write("mixed_empty_no_message.json", {"data": []})

    write("task_created.json", {"_id": TASK_ID})
    for status in ("processing", "queued", "ready", "failed"):
        write(f"task_{status}.json", {"_id": TASK_ID, "model_name": "marengo3.0", "status": status})
    write("task_no_status.json", {"_id": TASK_ID, "model_name": "marengo3.0"})
    write("task_result.json", {
        "_id": TASK_ID, "model_name": "marengo3.0", "status": "ready",
        "video_embedding": {
            "metadata": {"video_clip_length": 6, "video_embedding_scope": ["clip", "video"]},
            "segments": [
                {"float": [100.0, 100.0], "embedding_option": "visual", "embedding_scope": "clip",
                 "start_offset_sec": 0, "end_offset_sec": 6},
                {"float": [1.0, 2.0], "embedding_option": "visual", "embedding_scope": "video",
                 "start_offset_sec": 0, "end_offset_sec": 12},
                {"embedding_option": "transcription", "embedding_scope": "video"},
                {"float": [3.0, 4.0], "embedding_option": "audio", "embedding_scope": "video",
                 "start_offset_sec": 0, "end_offset_sec": 12}]}})
    write("task_result_one_video.json", {
        "_id": TASK_ID, "status": "ready",
        "video_embedding": {"segments": [
            {"float": [5.0, 6.0], "embedding_scope": "video"},
            {"float": [100.0, 100.0], "embedding_scope": "clip"}]}})
    write("task_result_clips_only.json", {
        "_id": TASK_ID, "status": "ready",
        "video_embedding": {"segments": [{"float": [1.0], "embedding_scope": "clip"}]}})

    write("errors.json", {
        "bad_request": {"code": "parameter_invalid",
                        "message": "The model_name parameter is invalid."},
        "bad_key": {"code": "api_key_invalid", "message": "The API key is invalid."},
        "rate_limit": {"code": "too_many_requests", "message": "Slow down."},
        "server": {"code": "internal_error", "message": "Something went wrong."}})


if __name__ == "__main__":
    main()
