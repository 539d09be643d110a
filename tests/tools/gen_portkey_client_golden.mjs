// Writes tests/fixtures/portkey/client_headers.golden.json: the gateway headers and the body
// the official Portkey client (npm `portkey-ai`) sends for each authentication method the
// invoker tests use, recorded by a loopback HTTP server, so the C++ invoker's requests are
// compared with it without npm at test time.
//
//   npm install --prefix /tmp/portkey-client portkey-ai
//   NODE_PATH=/tmp/portkey-client/node_modules node tests/tools/gen_portkey_client_golden.mjs
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const sdk = require("portkey-ai");
const Portkey = sdk.Portkey ?? sdk.default;
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const OUT = path.join(ROOT, "tests", "fixtures", "portkey", "client_headers.golden.json");

// The headers the gateway reads; the client's platform and version headers are left out.
const KEPT = ["x-portkey-api-key", "x-portkey-config", "x-portkey-custom-host",
  "x-portkey-provider", "authorization", "x-portkey-request-timeout",
  "x-portkey-strict-open-ai-compliance", "x-portkey-max-retries"];

// The client options the invoker's authentication step leaves for each case of
// tests/qorv_inference/lm_invoker/portkey/portkey_lm_invoker_test.cpp, and the model it sends.
const CASES = [
  { name: "catalog_combined", options: { apiKey: "pk-1" }, model: "@openai-custom/gpt-5-nano" },
  { name: "config_wins", options: { apiKey: "pk-1", config: "pc-route-1" }, model: "gpt-5-nano" },
  { name: "config_without_model", options: { apiKey: "pk-1", config: "pc-route-1" } },
  { name: "catalog_beats_provider", options: { apiKey: "pk-1" }, model: "@catalog-slug/model-slug" },
  { name: "catalog_separate", options: { apiKey: "pk-1", provider: "@openai-custom" }, model: "gpt-5-nano" },
  { name: "direct_custom_host", options: { apiKey: "pk-1", customHost: "https://llm.internal/v1",
    provider: "openai", Authorization: "sk-up" }, model: "gpt-5-nano" },
  { name: "legacy_key_alone", options: { apiKey: "pk-legacy" }, model: "@openai-custom/gpt-5-nano" },
  { name: "legacy_key_moves_api_key_upstream", options: { apiKey: "pk-legacy", provider: "openai",
    Authorization: "sk-given" }, model: "gpt-5-nano" },
];

const ANSWER = JSON.stringify({ id: "x", object: "chat.completion", created: 1, model: "m",
  choices: [{ index: 0, message: { role: "assistant", content: "ok" }, finish_reason: "stop" }] });

const seen = [];
const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => { body += c; });
  req.on("end", () => {
    const headers = {};
    for (const name of KEPT) if (req.headers[name] !== undefined) headers[name] = req.headers[name];
    seen.push({ path: req.url, headers, body: JSON.parse(body) });
    res.writeHead(200, { "content-type": "application/json" });
    res.end(ANSWER);
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}/v1`;

const out = [];
for (const c of CASES) {
  seen.length = 0;
  // The invoker's request time-out (30 s) and its thinking-off compliance flag.
  const client = new Portkey({ ...c.options, baseURL: base, requestTimeout: 30000,
    strictOpenAiCompliance: false, maxRetries: 0 });
  const params = { messages: [{ role: "user", content: "Hi" }], stream: false };
  if (c.model) params.model = c.model;
  await client.chat.completions.create(params);
  out.push({ name: c.name, path: seen[0].path, headers: seen[0].headers, body: seen[0].body });
}
server.close();
fs.writeFileSync(OUT, JSON.stringify(out, null, 1) + "\n");
