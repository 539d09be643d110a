// Writes tests/fixtures/{cohere,voyage,huggingface}/client_golden.json: the requests the
// official clients (npm `cohere-ai`, `voyageai`, `@huggingface/inference`) send for the calls
// whose bodies the embedding invoker tests hold as NAME.request.json, recorded by a loopback
// HTTP server, so those bodies are compared with them without npm at test time. The Hugging
// Face client is given an endpoint URL (its model-id form first asks the Hub for a mapping)
// and makes one attempt.
//
//   npm install --prefix /tmp/em-clients cohere-ai voyageai @huggingface/inference
//   NODE_PATH=/tmp/em-clients/node_modules node tests/tools/gen_em_client_golden.mjs
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const { CohereClientV2 } = require("cohere-ai");
const { VoyageAIClient } = require("voyageai");
const { InferenceClient } = require("@huggingface/inference");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const FIXTURES = path.join(ROOT, "tests", "fixtures");

const seen = [];
let answer = () => "{}";
const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => { body += c; });
  req.on("end", () => {
    seen.push({ method: req.method, path: req.url, headers: req.headers, body });
    res.writeHead(200, { "content-type": "application/json" });
    res.end(answer(req, body));
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;
const PNG = "data:image/png;base64,AQID";

async function record(call) {
  seen.length = 0;
  await call();
  const r = seen[0];
  return { method: r.method, path: r.path, authorization: r.headers.authorization ?? null,
    body: JSON.parse(r.body) };
}

function write(provider, value) {
  fs.writeFileSync(path.join(FIXTURES, provider, "client_golden.json"),
    JSON.stringify(value, null, 2) + "\n");
}

// ---- Cohere v2 embed ----
answer = () => JSON.stringify({ id: "e", embeddings: { float: [[1], [2], [3]] }, texts: [],
  meta: { api_version: { version: "2" } } });
const cohere = new CohereClientV2({ token: "co-key", environment: base });
const once = { maxRetries: 0 };
write("cohere", {
  texts: await record(() => cohere.embed({ model: "embed-english-v2.0",
    texts: ["alpha", "beta", "gamma"], embeddingTypes: ["float"], inputType: "search_document" },
    once)),
  mixed_v4: await record(() => cohere.embed({ model: "embed-v4.0", inputs: [
    { content: [{ type: "text", text: "a cat" }] },
    { content: [{ type: "image_url", imageUrl: { url: PNG } }] },
    { content: [{ type: "text", text: "a dog" }] }],
    inputType: "search_query", truncate: "END" }, once)),
  images: await record(() => cohere.embed({ model: "embed-english-v3.0", images: [PNG],
    inputType: "search_document" }, once)),
});

// ---- Voyage AI ----
answer = (req, body) => {
  if (req.url.includes("contextualized")) {
    return JSON.stringify({ object: "list", data: [], model: "m", usage: { total_tokens: 1 } });
  }
  return JSON.stringify({ object: "list", data: [{ object: "embedding", embedding: [1], index: 0 }],
    model: "m", usage: { total_tokens: 1 } });
};
const voyage = new VoyageAIClient({ apiKey: "vo-key", baseUrl: `${base}/v1`, maxRetries: 0 });
write("voyage", {
  standard: await record(() => voyage.embed({ input: ["alpha", "beta", "gamma"],
    model: "voyage-3.5", inputType: "document", truncation: undefined })),
  multimodal: await record(() => voyage.multimodalEmbed({ inputs: [
    { content: [{ type: "text", text: "a cat" }, { type: "image_base64", imageBase64: PNG }] },
    { content: [{ type: "video_base64", videoBase64: "data:video/mp4;base64,AAE=" }] },
    { content: [{ type: "image_url", imageUrl: "https://example.com/a.png" }] }],
    model: "voyage-multimodal-3.5", inputType: "query" })),
  context: await record(() => voyage.contextualizedEmbed({ inputs: [["alpha"], ["beta"]],
    model: "voyage-context-3" })),
});

// ---- Hugging Face feature extraction ----
answer = () => JSON.stringify([0.25, -0.5, 0.125]);
const hf = new InferenceClient("hf-key");
write("huggingface", {
  feature_extraction: await record(() => hf.featureExtraction({
    endpointUrl: `${base}/endpoint`, inputs: "alpha", normalize: true, truncate: true },
  { retry_on_error: false })),
});
server.close();
