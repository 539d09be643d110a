#!/usr/bin/python3
"""The model server the consumer programs call: answers POST /v1/chat/completions with one
fixed Chat Completions reply and counts the calls. Writes its port to --port-file once
listening on 127.0.0.1; exits after --lifetime seconds.
"""
import argparse
import http.server
import json
import os
import threading

REPLY = {
    "id": "chatcmpl-consumer",
    "object": "chat.completion",
    "created": 1766000000,
    "model": "consumer-model",
    "choices": [{
        "index": 0,
        "message": {"role": "assistant", "content": "Hello from the loopback server."},
        "finish_reason": "stop",
    }],
    "usage": {"prompt_tokens": 5, "completion_tokens": 6, "total_tokens": 11},
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        if self.path != "/v1/chat/completions" or request.get("model") != "consumer-model":
            self.send_error(404)
            return
        body = json.dumps(REPLY).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--lifetime", type=float, default=1800)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
