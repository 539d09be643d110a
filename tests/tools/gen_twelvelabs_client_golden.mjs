// Records the requests the official TwelveLabs npm client (twelvelabs-js 1.3.4) sends for each
// embedding input kind and for the video task calls, against a recorder on 127.0.0.1 that
// answers from tests/fixtures/twelvelabs/, and writes what it received to
// tests/fixtures/twelvelabs/client_requests.golden.json. The client reads its base URL only
// from TWELVELABS_BASE_URL (set below, before it is built) and retries 408, 429 and 5xx by
// itself: the recorder answers 200 only. Run once from the repository root:
//   npm install --prefix /tmp/tl-client twelvelabs-js@1.3.4
//   NODE_PATH=/tmp/tl-client/node_modules node tests/tools/gen_twelvelabs_client_golden.mjs
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const FIXTURES = "tests/fixtures/twelvelabs";
const fixture = (name) => fs.readFileSync(`${FIXTURES}/${name}.json`, "utf8");

// The parts of a multipart/form-data body: name, file name (none for a field), data.
function parts(contentType, body) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType);
  const delimiter = Buffer.from("--" + (boundary[1] || boundary[2]));
  const out = [];
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    at += delimiter.length;
    if (body.subarray(at, at + 2).toString() === "--") break;
    at += 2;
    const headEnd = body.indexOf("\r\n\r\n", at);
    const head = body.subarray(at, headEnd).toString();
    const next = body.indexOf(Buffer.concat([Buffer.from("\r\n"), delimiter]), headEnd);
    const data = body.subarray(headEnd + 4, next);
    const name = /name="([^"]*)"/.exec(head)[1];
    const file = /filename="([^"]*)"/.exec(head);
    out.push(file ? { name, file: true, data_base64: data.toString("base64") }
                  : { name, value: data.toString() });
    at = next + 2;
  }
  return out;
}

let answer = "{}";
const received = [];
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    const type = req.headers["content-type"] || "";
    const record = { method: req.method, target: req.url, api_key: req.headers["x-api-key"] };
    if (type.startsWith("multipart/form-data")) record.parts = parts(type, body);
    else if (body.length) record.json = JSON.parse(body.toString());
    received.push(record);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(answer);
  });
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
process.env.TWELVELABS_BASE_URL = `http://127.0.0.1:${server.address().port}/v1.3`;
const { TwelveLabs } = require("twelvelabs-js");
const client = new TwelveLabs({ apiKey: "tl-key" });

const golden = {};
async function record(name, reply, call) {
  answer = fixture(reply);
  const before = received.length;
  await call();
  golden[name] = received.slice(before);
}

const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0x01]);
const mp3 = Buffer.from([0x49, 0x44, 0x33, 0x00, 0x7f]);
await record("text", "embed_text", () =>
  client.embed.create({ modelName: "marengo3.0", text: "hello" }));
await record("image_file", "embed_image", () =>
  client.embed.create({ modelName: "marengo3.0", imageFile: new Blob([png]) }));
await record("image_url", "embed_image", () =>
  client.embed.create({ modelName: "marengo3.0", imageUrl: "https://example.com/a.png" }));
await record("audio_file", "embed_audio", () =>
  client.embed.create({ modelName: "marengo3.0", audioFile: new Blob([mp3]), audioStartOffsetSec: 2.5 }));
await record("audio_url", "embed_audio", () =>
  client.embed.create({ modelName: "marengo3.0", audioUrl: "https://example.com/a.mp3?sig=1" }));
await record("mixed", "mixed", () =>
  client.embed.v2.create({
    inputType: "multi_input",
    modelName: "marengo3.0",
    multiInput: {
      inputText: "a cat\non a mat",
      mediaSources: [
        { mediaType: "image", base64String: Buffer.from([1, 2, 3]).toString("base64") },
        { mediaType: "image", url: "https://example.com/a.png" },
      ],
    },
  }));
await record("task_create", "task_created", () =>
  client.embed.tasks.create({
    modelName: "marengo3.0",
    videoUrl: "https://example.com/v.mp4",
    videoEmbeddingScope: ["video", "clip"],
    videoClipLength: 6,
  }));
await record("task_status", "task_ready", () => client.embed.tasks.status("tsk/42 a"));
await record("task_retrieve", "task_result", () =>
  client.embed.tasks.retrieve("tsk/42 a", { embeddingOption: ["visual", "audio"] }));

server.close();
fs.writeFileSync(`${FIXTURES}/client_requests.golden.json`, JSON.stringify(golden, null, 2) + "\n");
