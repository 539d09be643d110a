// Writes tests/fixtures/openai_realtime/official_client_first_messages.json: what the
// official OpenAI client (npm `openai`, its realtime WebSocket over `ws`) sends to a TLS
// loopback peer for the session settings of the OpenAI Realtime session tests: the upgrade's
// target and headers, then the session update, a user text with its response request and
// one audio append. The session test compares our first messages with it field by field.
// Recorded with openai 6.49.0 and ws 8.
//
//   npm install --prefix /tmp/openai-rt openai ws
//   NODE_PATH=/tmp/openai-rt/node_modules node tests/tools/gen_openai_realtime_golden.mjs
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import https from "node:https";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const OpenAI = require("openai").default ?? require("openai");
const { OpenAIRealtimeWS } = require("openai/realtime/ws");
const { WebSocketServer } = require("ws");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const OUT = path.join(ROOT, "tests", "fixtures", "openai_realtime",
                      "official_client_first_messages.json");

// A throw-away certificate for 127.0.0.1 (the official client always speaks wss:).
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "openai-rt-"));
execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
  "-keyout", path.join(dir, "key.pem"), "-out", path.join(dir, "cert.pem")], { stdio: "ignore" });
const key = fs.readFileSync(path.join(dir, "key.pem"));
const cert = fs.readFileSync(path.join(dir, "cert.pem"));

const SESSION = { type: "realtime", instructions: "Answer briefly.", audio: { output: { voice: "marin" } } };
const TEXT = "What is the capital of France?";
const EXPECTED_MESSAGES = 4;

const server = https.createServer({ key, cert });
const wss = new WebSocketServer({ server });
const recorded = { target: null, headers: {}, messages: [] };
const done = new Promise((resolve) => {
  wss.on("connection", (socket, request) => {
    recorded.target = request.url;
    for (const name of ["authorization", "openai-beta", "sec-websocket-protocol"]) {
      recorded.headers[name] = request.headers[name] ?? null;
    }
    socket.on("message", (data) => {
      recorded.messages.push(JSON.parse(data.toString()));
      if (recorded.messages.length === EXPECTED_MESSAGES) socket.close(1000, "done");
    });
    socket.on("close", resolve);
  });
});

server.listen(0, "127.0.0.1", () => {
  const port = server.address().port;
  const client = new OpenAI({ apiKey: "sk-test", baseURL: `https://127.0.0.1:${port}/v1` });
  const rt = new OpenAIRealtimeWS({ model: "gpt-realtime-2", options: { ca: cert } }, client);
  rt.on("error", (e) => { console.error(e); process.exit(1); });
  rt.socket.on("open", () => {
    rt.send({ type: "session.update", session: SESSION });
    rt.send({ type: "conversation.item.create",
              item: { type: "message", role: "user", content: [{ type: "input_text", text: TEXT }] } });
    rt.send({ type: "response.create" });
    rt.send({ type: "input_audio_buffer.append", audio: "AAECAw==" });
  });
});

await done;
server.close();
fs.rmSync(dir, { recursive: true, force: true });
fs.writeFileSync(OUT, JSON.stringify(recorded, null, 2) + "\n");
console.log(`wrote ${path.relative(ROOT, OUT)}`);
process.exit(0);
