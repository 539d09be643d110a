// Writes tests/fixtures/bedrock_em/client_golden.json and tests/fixtures/google_em/
// client_golden.json: the requests the official clients (npm `@aws-sdk/client-bedrock-runtime`
// InvokeModel, `@google/genai` embedContent on the Gemini API and on Vertex AI) send for the
// calls the embedding invoker tests make, recorded by a loopback HTTP server, so the C++
// requests are compared with them without npm at test time.
//
//   npm install --prefix /tmp/em-clients @aws-sdk/client-bedrock-runtime @google/genai
//   NODE_PATH=/tmp/em-clients/node_modules node tests/tools/gen_cloud_em_client_golden.mjs
//
// Client folders it checks: qorv_clients/aws (bedrock_runtime) and qorv_clients/google_genai.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const bedrock = require("@aws-sdk/client-bedrock-runtime");
const { NodeHttpHandler } = require("@smithy/node-http-handler");
const { GoogleGenAI } = require("@google/genai");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const FIXTURES = path.join(ROOT, "tests", "fixtures");

const seen = [];
let answer = () => "{}";
const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => { body += c; });
  req.on("end", () => {
    seen.push({ method: req.method, path: req.url, headers: req.headers, body });
    const out = answer(req);
    res.writeHead(200, { "content-type": "application/json" });
    res.end(out);
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;


// ---- Bedrock InvokeModel ----
const runtime = new bedrock.BedrockRuntimeClient({
  // HTTP/1.1, as the loopback recorder speaks it (the client picks HTTP/2 otherwise).
  region: "eu-west-1", endpoint: base, maxAttempts: 1, requestHandler: new NodeHttpHandler(),
  credentials: { accessKeyId: "AKIDEMBEDTEST", secretAccessKey: "embed/secret" },
});
const BEDROCK_CASES = [
  { name: "cohere", modelId: "cohere.embed-english-v3",
    body: { texts: ["Hi there!"], input_type: "search_query" } },
  { name: "titan", modelId: "amazon.titan-embed-text-v2:0",
    body: { inputText: "first", dimensions: 256 } },
  { name: "profile",
    modelId: "arn:aws:bedrock:eu-west-1:111122223333:application-inference-profile/prof1",
    body: { inputText: "one" } },
];
const bedrockOut = {};
answer = () => JSON.stringify({ embedding: [0.1, 0.2] });
for (const c of BEDROCK_CASES) {
  seen.length = 0;
  await runtime.send(new bedrock.InvokeModelCommand({
    modelId: c.modelId, contentType: "application/json", accept: "*/*",
    body: JSON.stringify(c.body),
  }));
  const r = seen[0];
  bedrockOut[c.name] = {
    method: r.method, path: r.path, content_type: r.headers["content-type"],
    accept: r.headers.accept,
    body: JSON.parse(r.body),
  };
}
fs.writeFileSync(path.join(FIXTURES, "bedrock_em", "client_golden.json"),
  JSON.stringify(bedrockOut, null, 2) + "\n");

// ---- Google Gen AI ----
// Vertex AI: an OAuth client that already holds its access token, so nothing leaves the host.
const { OAuth2Client } = require("google-auth-library");
const authClient = new OAuth2Client();
authClient.setCredentials({ access_token: "ya29.e", expiry_date: Date.now() + 3600 * 1000 });
const gemini = new GoogleGenAI({ apiKey: "g-key", httpOptions: { baseUrl: base } });
const vertex = new GoogleGenAI({
  vertexai: true, project: "proj-9", location: "europe-west4",
  googleAuthOptions: { authClient },
  httpOptions: { baseUrl: base },
});
const GOOGLE_CASES = [
  { name: "gemini_batch", client: gemini, model: "gemini-embedding-001",
    contents: ["alpha", "beta"],
    config: { taskType: "RETRIEVAL_DOCUMENT", title: "Doc", outputDimensionality: 3 } },
  { name: "gemini_one", client: gemini, model: "gemini-embedding-001", contents: "gamma" },
  { name: "gemini_multimodal", client: gemini, model: "gemini-embedding-2-preview",
    contents: [{ parts: [{ text: "a cat" }, { inlineData: { mimeType: "image/png", data: "AQID" } }] }] },
  { name: "vertex_predict", client: vertex, model: "text-embedding-005", contents: ["alpha", "beta"],
    config: { taskType: "RETRIEVAL_QUERY", outputDimensionality: 2, autoTruncate: false } },
  { name: "vertex_embed_content", client: vertex, model: "gemini-embedding-2-preview",
    contents: "first", config: { outputDimensionality: 2 } },
];
answer = (req) => {
  if (req.url.startsWith("/token")) {
    return JSON.stringify({ access_token: "ya29.e", expires_in: 3600, token_type: "Bearer" });
  }
  if (req.url.includes(":predict")) {
    return JSON.stringify({ predictions: [{ embeddings: { values: [1] } }, { embeddings: { values: [2] } }] });
  }
  if (req.url.includes(":embedContent")) return JSON.stringify({ embedding: { values: [1] } });
  return JSON.stringify({ embeddings: [{ values: [1] }, { values: [2] }] });
};
const googleOut = {};
for (const c of GOOGLE_CASES) {
  seen.length = 0;
  await c.client.models.embedContent({ model: c.model, contents: c.contents, config: c.config });
  const calls = seen.filter((r) => !r.path.startsWith("/token"));
  googleOut[c.name] = calls.map((r) => ({
    method: r.method, path: r.path, api_key: r.headers["x-goog-api-key"] ?? null,
    authorization: r.headers.authorization ?? null, body: JSON.parse(r.body),
  }));
}
fs.writeFileSync(path.join(FIXTURES, "google_em", "client_golden.json"),
  JSON.stringify(googleOut, null, 2) + "\n");
server.close();
