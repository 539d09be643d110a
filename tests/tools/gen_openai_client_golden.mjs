// Writes tests/fixtures/openai/client_golden.json: what the official OpenAI client (npm
// `openai`) builds from each recorded stream, so the stream assemblers can be compared with
// it without npm at test time. For every tests/fixtures/openai/NAME.chunks.txt the final
// response of its Responses stream helper; for every
// tests/fixtures/openai_chat_completions/NAME.chunks.txt the completion its Chat Completions
// stream accumulator builds (or the error it raises).
//
//   npm install --prefix /tmp/openai-client openai@4
//   NODE_PATH=/tmp/openai-client/node_modules node tests/tools/gen_openai_client_golden.mjs
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const OpenAI = require("openai").default ?? require("openai");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const FIXTURES = path.join(ROOT, "tests", "fixtures");

function payloads(file) {
  return fs.readFileSync(file, "utf8").split("\n").filter((line) => line.length > 0);
}

// A client whose every request is answered with `sse`, so no socket is opened.
function clientAnswering(sse) {
  return new OpenAI({
    apiKey: "sk-golden",
    baseURL: "http://golden.invalid/v1",
    maxRetries: 0,
    fetch: async () =>
      new Response(sse, { status: 200, headers: { "content-type": "text/event-stream" } }),
  });
}

async function responsesGolden(name) {
  const lines = payloads(path.join(FIXTURES, "openai", `${name}.chunks.txt`));
  const sse = lines.map((l) => `event: ${JSON.parse(l).type}\ndata: ${l}\n\n`).join("");
  const stream = clientAnswering(sse).responses.stream({ model: "gpt-4.1", input: "Hi" });
  const deltas = [];
  stream.on("event", (event) => {
    if (typeof event.delta === "string") deltas.push([event.type, event.delta]);
  });
  const final = await stream.finalResponse();
  return { output: final.output, usage: final.usage ?? null, status: final.status, deltas };
}

async function chatGolden(name) {
  const lines = payloads(path.join(FIXTURES, "openai_chat_completions", `${name}.chunks.txt`));
  const sse = lines.map((l) => `data: ${l}\n\n`).join("") + "data: [DONE]\n\n";
  try {
    const stream = clientAnswering(sse).beta.chat.completions.stream({
      model: "gpt-4.1",
      messages: [{ role: "user", content: "Hi" }],
    });
    const completion = await stream.finalChatCompletion();
    return { completion };
  } catch (error) {
    return { error: String(error.message ?? error) };
  }
}

function names(folder) {
  return fs
    .readdirSync(path.join(FIXTURES, folder))
    .filter((f) => f.endsWith(".chunks.txt"))
    .map((f) => f.slice(0, -".chunks.txt".length))
    .sort();
}

const golden = { responses: {}, chat_completions: {} };
for (const name of names("openai")) golden.responses[name] = await responsesGolden(name);
for (const name of names("openai_chat_completions")) {
  golden.chat_completions[name] = await chatGolden(name);
}
fs.writeFileSync(
  path.join(FIXTURES, "openai", "client_golden.json"),
  JSON.stringify(golden, null, 1) + "\n",
);
