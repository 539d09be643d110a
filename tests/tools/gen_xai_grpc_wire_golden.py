#!/usr/bin/env python3
"""Golden data of the xAI wire: the request bytes our client sends for each call kind,
decoded with protoc against the provider's published definitions (not ours).

Usage: tests/tools/gen_xai_grpc_wire_golden.py BUILD_DIR [REFERENCE_DIR]

Runs the xAI test program's wire test with QORV_XAI_WIRE_OUT, then for each recorded
request: decodes it with `protoc --decode` against the reference files (laid out as
xai/api/v1/, the path they import each other by), fails on a field the reference does not
know (a bare number in the decoded text) or on bytes that do not survive a decode and
re-encode, and writes tests/fixtures/xai/wire/requests.json and one NAME.txt per request.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "fixtures" / "xai" / "wire"

# Call kind -> (reference file, message type of its request).
KINDS = {
    "chat.GetCompletion": ("chat.proto", "xai_api.GetCompletionsRequest"),
    "chat.GetCompletionChunk": ("chat.proto", "xai_api.GetCompletionsRequest"),
    "image.GenerateImage": ("image.proto", "xai_api.GenerateImageRequest"),
    "models.GetLanguageModel": ("models.proto", "xai_api.GetModelRequest"),
    "models.GetImageGenerationModel": ("models.proto", "xai_api.GetModelRequest"),
    "files.UploadFile.init": ("files.proto", "xai_api.UploadFileChunk"),
    "files.UploadFile.data": ("files.proto", "xai_api.UploadFileChunk"),
    "files.ListFiles": ("files.proto", "xai_api.ListFilesRequest"),
    "files.RetrieveFile": ("files.proto", "xai_api.RetrieveFileRequest"),
    "files.RetrieveFileContent": ("files.proto", "xai_api.RetrieveFileContentRequest"),
    "files.DeleteFile": ("files.proto", "xai_api.DeleteFileRequest"),
}


def protoc(args, data, include):
    return subprocess.run(["protoc", "-I", include, *args], input=data, capture_output=True,
                          check=True).stdout


def main():
    build = pathlib.Path(sys.argv[1])
    reference = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "/work/shared/wire/xai")
    with tempfile.TemporaryDirectory() as tmp:
        layout = pathlib.Path(tmp) / "xai" / "api" / "v1"
        layout.mkdir(parents=True)
        for proto in reference.glob("*.proto"):
            shutil.copy(proto, layout / proto.name)
        recorded_path = pathlib.Path(tmp) / "requests.json"
        env = dict(os.environ, QORV_XAI_WIRE_OUT=str(recorded_path))
        subprocess.run([str(build / "test_qorv_inference_lm_invoker_xai"),
                        "--gtest_filter=XAIWireGoldenTest.*"], env=env, check=True)
        recorded = json.loads(recorded_path.read_text())
        OUT.mkdir(parents=True, exist_ok=True)
        for old in OUT.glob("*.txt"):
            old.unlink()
        for name, hex_bytes in recorded.items():
            kind = name.rsplit(".", 1)[0]
            proto, message = KINDS[kind]
            data = bytes.fromhex(hex_bytes)
            path = f"xai/api/v1/{proto}"
            text = protoc([f"--decode={message}", path], data, tmp).decode()
            unknown = [line for line in text.splitlines() if re.match(r"\s*\d+\s*[:{]", line)]
            if unknown:
                sys.exit(f"{name}: fields the reference does not know: {unknown}")
            again = protoc([f"--encode={message}", path], text.encode(), tmp)
            if again != data:
                sys.exit(f"{name}: the bytes do not survive a decode and re-encode")
            (OUT / f"{name}.txt").write_text(text)
        (OUT / "requests.json").write_text(json.dumps(recorded, indent=2) + "\n")
    print(f"wrote {len(recorded)} requests to {OUT}")


if __name__ == "__main__":
    main()
