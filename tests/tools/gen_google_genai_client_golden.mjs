// Writes tests/fixtures/google/client_requests.golden.json: the requests the official Google
// Gen AI client (npm `@google/genai`) sends for each logical call on the Gemini API (/v1beta/)
// and on Vertex AI (/v1beta1/): method, path, query, the headers that matter, the body. Also
// what its stream reader yields for each streamed fixture, one entry per event, and the
// service-account assertion `google-auth-library` signs for a frozen clock and a key made
// here with openssl (a throwaway test key, written beside the golden data so the C++ test can
// sign with it). No socket is opened: fetch records each request and answers it.
//
//   npm install --prefix /tmp/genai @google/genai google-auth-library
//   NODE_PATH=/tmp/genai/node_modules node tests/tools/gen_google_genai_client_golden.mjs
//
// Client folder it checks: qorv_clients/google_genai (and the assertion of qorv_clients/auth/google_auth).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const { GoogleGenAI } = require("@google/genai");
const { JWT } = require("google-auth-library");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const FIXTURES = path.join(ROOT, "tests", "fixtures", "google");
const BASE = "http://golden.invalid";
const MODEL = "gemini-2.5-flash";

// Headers whose value the wire depends on; the client's platform headers are left out.
const KEPT = [
  "content-type", "x-goog-api-key", "authorization", "x-goog-upload-protocol",
  "x-goog-upload-command", "x-goog-upload-header-content-length",
  "x-goog-upload-header-content-type", "x-goog-upload-offset",
];

let seen = [];
let answer = () => ({ text: "{}" });
globalThis.fetch = async (input, init = {}) => {
  const request = input instanceof Request ? input : new Request(input, init);
  const u = new URL(request.url);
  const kept = {};
  for (const name of KEPT) {
    const value = request.headers.get(name);
    if (value != null) kept[name] = name === "content-type" ? value.split(";")[0] : value;
  }
  const text = await request.text();
  let body = null;
  if (text !== "") {
    try { body = { json: JSON.parse(text) }; } catch { body = { text }; }
  }
  seen.push({ method: request.method, path: u.pathname, query: [...u.searchParams.entries()], headers: kept, body });
  const { status = 200, type = "application/json", text: reply, headers = {} } = answer(seen.length, u);
  return new Response(reply, { status, headers: { "content-type": type, ...headers } });
};

const gemini = () => new GoogleGenAI({
  apiKey: "golden-key",
  httpOptions: { baseUrl: BASE, apiVersion: "v1beta" },
});
// An auth client that hands out a fixed token: the exchange itself is checked separately.
const vertex = () => new GoogleGenAI({
  vertexai: true,
  project: "golden-project",
  location: "us-central1",
  httpOptions: { baseUrl: BASE, apiVersion: "v1beta1" },
  googleAuthOptions: {
    authClient: { getRequestHeaders: async () => new Headers({ Authorization: "Bearer golden-token" }) },
  },
});

const RESPONSE = {
  candidates: [{ content: { role: "model", parts: [{ text: "Hi" }] }, finishReason: "STOP", index: 0 }],
  usageMetadata: { promptTokenCount: 3, candidatesTokenCount: 1, totalTokenCount: 4 },
};
const json = (v, headers = {}) => ({ text: JSON.stringify(v), headers });
const HELLO = [{ role: "user", parts: [{ text: "Hello" }] }];
const WEATHER_SCHEMA = {
  type: "object",
  properties: { city: { type: "string" } },
  required: ["city"],
};
const PNG = Buffer.from("89504e470d0a1a0a", "hex").toString("base64");

// name -> [backends, call, answer]. The config is the client's own camelCase record.
const generate = (config, contents = HELLO) => (c) => c.models.generateContent({ model: MODEL, contents, config });
const cases = {
  system_instruction: [["gemini", "vertex"], generate({ systemInstruction: "Be brief.", temperature: 0.2, maxOutputTokens: 256 }), () => json(RESPONSE)],
  function_declarations: [["gemini", "vertex"], generate({
    tools: [{ functionDeclarations: [{ name: "get_weather", description: "The weather of a city.", parametersJsonSchema: WEATHER_SCHEMA }] }],
    toolConfig: { functionCallingConfig: { mode: "ANY", allowedFunctionNames: ["get_weather"] } },
  }), () => json(RESPONSE)],
  thinking_budget: [["gemini", "vertex"], generate({ thinkingConfig: { thinkingBudget: 1024, includeThoughts: true } }), () => json(RESPONSE)],
  response_schema: [["gemini", "vertex"], generate({ responseMimeType: "application/json", responseJsonSchema: WEATHER_SCHEMA }), () => json(RESPONSE)],
  inline_and_file_parts: [["gemini", "vertex"], generate({}, [{
    role: "user",
    parts: [
      { text: "Compare these." },
      { inlineData: { data: PNG, mimeType: "image/png" } },
      { fileData: { fileUri: "https://generativelanguage.googleapis.com/v1beta/files/f1", mimeType: "application/pdf" } },
    ],
  }]), () => json(RESPONSE)],
  safety_settings: [["gemini", "vertex"], generate({
    safetySettings: [{ category: "HARM_CATEGORY_HARASSMENT", threshold: "BLOCK_ONLY_HIGH" }],
  }), () => json(RESPONSE)],
  stream: [["gemini", "vertex"], async (c) => {
    for await (const _ of await c.models.generateContentStream({ model: MODEL, contents: HELLO, config: { temperature: 0.5 } })) {}
  }, () => ({ type: "text/event-stream", text: `data: ${JSON.stringify(RESPONSE)}\n\n` })],
  count_tokens: [["gemini", "vertex"], (c) => c.models.countTokens({ model: MODEL, contents: HELLO }), () => json({ totalTokens: 3 })],
  get_model: [["gemini", "vertex"], (c) => c.models.get({ model: MODEL }), () => json({ name: `models/${MODEL}`, inputTokenLimit: 1048576, outputTokenLimit: 65536 })],
  batch_create: [["gemini"], (c) => c.batches.create({
    model: MODEL,
    src: { inlinedRequests: [{ contents: HELLO, config: { systemInstruction: "Be brief." }, metadata: { key: "q1" } }] },
    config: { displayName: "golden-batch" },
  }), () => json({ name: "batches/b1", metadata: { state: "BATCH_STATE_PENDING" } })],
  file_upload: [["gemini"], async (c) => {
    const blob = new Blob([Buffer.from("plain words here")], { type: "text/plain" });
    await c.files.upload({ file: blob, config: { mimeType: "text/plain" } });
  }, (n) => n === 1
    ? json({}, { "x-goog-upload-url": `${BASE}/upload/v1beta/files?upload_id=s1` })
    : json({ file: { name: "files/f1", mimeType: "text/plain", state: "ACTIVE" } }, { "x-goog-upload-status": "final" })],
};

const requests = {};
for (const [name, [backends, call, reply]] of Object.entries(cases)) {
  for (const backend of backends) {
    seen = [];
    answer = reply;
    await call(backend === "gemini" ? gemini() : vertex());
    requests[`${backend}/${name}`] = seen;
  }
}
fs.writeFileSync(path.join(FIXTURES, "client_requests.golden.json"), JSON.stringify(requests, null, 1) + "\n");

// The stream reader: each fixture's chunks as one SSE body; what each event yields.
const streams = {};
for (const file of fs.readdirSync(FIXTURES).filter((f) => f.endsWith(".chunks.txt")).sort()) {
  const lines = fs.readFileSync(path.join(FIXTURES, file), "utf8").split("\n").filter((l) => l !== "");
  answer = () => ({ type: "text/event-stream", text: lines.map((l) => `data: ${l}\r\n\r\n`).join("") });
  const events = [];
  for await (const chunk of await gemini().models.generateContentStream({ model: MODEL, contents: HELLO })) {
    const { sdkHttpResponse, ...fields } = chunk;
    events.push(JSON.parse(JSON.stringify(fields)));
  }
  streams[file.replace(".chunks.txt", "")] = events;
}
fs.writeFileSync(path.join(FIXTURES, "client_streams.golden.json"), JSON.stringify(streams, null, 1) + "\n");

// The assertion for a frozen clock, with the library's own token URL as its audience.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "google-golden-"));
const keyFile = path.join(dir, "key.pem");
execFileSync("openssl", ["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyFile]);
const key = fs.readFileSync(keyFile, "utf8");
fs.rmSync(dir, { recursive: true });
const FROZEN = 1766102400; // 2025-12-19T00:00:00Z
const RealDate = Date;
globalThis.Date = class extends RealDate {
  constructor(...args) { if (args.length) super(...args); else super(FROZEN * 1000); }
  static now() { return FROZEN * 1000; }
};
const record = {
  type: "service_account",
  project_id: "golden-project",
  private_key_id: "golden-key-id",
  private_key: key,
  client_email: "golden@golden-project.iam.gserviceaccount.com",
  token_uri: "https://oauth2.googleapis.com/token",
};
let assertion = null;
const jwt = new JWT({
  email: record.client_email,
  key: record.private_key,
  keyId: record.private_key_id,
  scopes: ["https://www.googleapis.com/auth/cloud-platform"],
  transporterOptions: {
    fetchImplementation: async (url, init) => {
      assertion = new URLSearchParams(init.body.toString()).get("assertion");
      return new Response(JSON.stringify({ access_token: "golden-token", expires_in: 3600, token_type: "Bearer" }),
        { status: 200, headers: { "content-type": "application/json" } });
    },
  },
});
await jwt.authorize();
globalThis.Date = RealDate;
fs.writeFileSync(path.join(FIXTURES, "service_account_jwt.test_key.golden.json"), JSON.stringify({
  note: "A key generated for this test only; it signs nothing anywhere else.",
  issued_at: FROZEN,
  scope: "https://www.googleapis.com/auth/cloud-platform",
  account: record,
  assertion,
}, null, 1) + "\n");
