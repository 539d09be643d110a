// Writes tests/fixtures/anthropic/stream_golden.json: the final message the official
// Anthropic client (npm `@anthropic-ai/sdk`) builds from each recorded stream
// tests/fixtures/anthropic/NAME.chunks.txt, read through its own SSE parser and message
// stream accumulator, so the fixtures and the stream assembler can be compared with it
// without npm at test time.
//
//   npm install --prefix /tmp/anthropic-client @anthropic-ai/sdk
//   NODE_PATH=/tmp/anthropic-client/node_modules node tests/tools/gen_anthropic_stream_golden.mjs
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const sdk = require("@anthropic-ai/sdk");
const Anthropic = sdk.default ?? sdk.Anthropic ?? sdk;
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const DIR = path.join(ROOT, "tests", "fixtures", "anthropic");

function payloads(file) {
  return fs.readFileSync(file, "utf8").split("\n").filter((line) => line.length > 0);
}

// A client whose every request is answered with `sse`, so no socket is opened.
function clientAnswering(sse) {
  return new Anthropic({
    apiKey: "sk-ant-golden",
    baseURL: "http://golden.invalid",
    maxRetries: 0,
    fetch: async () =>
      new Response(sse, { status: 200, headers: { "content-type": "text/event-stream" } }),
  });
}

async function finalMessage(name) {
  const lines = payloads(path.join(DIR, `${name}.chunks.txt`));
  const sse = lines.map((l) => `event: ${JSON.parse(l).type}\ndata: ${l}\n\n`).join("");
  const stream = clientAnswering(sse).beta.messages.stream({
    model: "claude-sonnet-4-5",
    max_tokens: 1024,
    messages: [{ role: "user", content: "Hi" }],
  });
  const message = JSON.parse(JSON.stringify(await stream.finalMessage()));
  // The client's own parse of a structured-output format, not a field of the wire message.
  delete message.parsed_output;
  return message;
}

const names = fs
  .readdirSync(DIR)
  .filter((f) => f.endsWith(".chunks.txt"))
  .map((f) => f.slice(0, -".chunks.txt".length))
  .sort();
const golden = {};
for (const name of names) golden[name] = await finalMessage(name);
fs.writeFileSync(path.join(DIR, "stream_golden.json"), JSON.stringify(golden, null, 2) + "\n");
console.log(`wrote ${names.length} final messages`);
