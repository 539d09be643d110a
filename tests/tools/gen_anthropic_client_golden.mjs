// Writes tests/fixtures/anthropic/client_requests.golden.json: the request the official
// Anthropic client (npm `@anthropic-ai/sdk`) sends for each call kind the project's client
// offers (method, path, query, the headers that matter, the body), so the C++ client's
// requests can be compared with it without npm at test time. No socket is opened: the
// client's fetch records the request and answers it with a canned body.
//
//   npm install --prefix /tmp/anthropic-client @anthropic-ai/sdk
//   NODE_PATH=/tmp/anthropic-client/node_modules node tests/tools/gen_anthropic_client_golden.mjs
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const sdk = require("@anthropic-ai/sdk");
const Anthropic = sdk.default ?? sdk;
const { toFile } = sdk;
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const OUT = path.join(ROOT, "tests", "fixtures", "anthropic", "client_requests.golden.json");
const BASE = "http://golden.invalid";

// Headers whose value the wire depends on; the client's own platform headers are left out.
const KEPT = ["accept", "anthropic-beta", "anthropic-version", "content-type", "x-api-key"];

async function bodyOf(init) {
  if (init.body == null) return null;
  if (typeof init.body === "string") return { json: JSON.parse(init.body) };
  // Multipart: the parts in order, each with its field name, file name, type and text.
  const request = new Request("http://x/", { method: "POST", body: init.body, headers: init.headers });
  const form = await request.formData();
  const parts = [];
  for (const [name, value] of form.entries()) {
    if (typeof value === "string") parts.push({ name, value });
    else parts.push({ name, filename: value.name, type: value.type, data: await value.text() });
  }
  return { multipart: parts };
}

function recorder(answer) {
  const seen = [];
  const client = new Anthropic({
    apiKey: "sk-ant-golden",
    baseURL: BASE,
    maxRetries: 0,
    fetch: async (url, init) => {
      const u = new URL(url);
      const headers = new Headers(init.headers);
      const kept = {};
      for (const name of KEPT) {
        const value = headers.get(name);
        if (value != null) kept[name] = name === "content-type" ? value.split(";")[0] : value;
      }
      // fetch itself writes the multipart type (with its boundary) for a form body.
      if (init.body instanceof FormData) kept["content-type"] = "multipart/form-data";
      seen.push({
        method: init.method,
        path: u.pathname,
        query: [...u.searchParams.entries()],
        headers: kept,
        body: await bodyOf(init),
      });
      const { status = 200, type = "application/json", text } = answer(seen.length, u);
      return new Response(text, { status, headers: { "content-type": type } });
    },
  });
  return { client, seen };
}

const MESSAGE = {
  id: "msg_1", type: "message", role: "assistant", model: "claude-sonnet-4-6",
  content: [{ type: "text", text: "Hi" }], stop_reason: "end_turn", stop_sequence: null,
  usage: { input_tokens: 3, output_tokens: 1 },
};
const PARAMS = {
  model: "claude-sonnet-4-6",
  max_tokens: 2048,
  messages: [{ role: "user", content: [{ type: "text", text: "Hello" }] }],
  system: "Be brief.",
  betas: ["files-api-2025-04-14", "code-execution-2025-08-25"],
};
const SSE = [
  ["message_start", { type: "message_start", message: { ...MESSAGE, content: [] } }],
  ["message_stop", { type: "message_stop" }],
].map(([e, d]) => `event: ${e}\ndata: ${JSON.stringify(d)}\n\n`).join("");

const json = (v) => ({ text: JSON.stringify(v) });
const cases = {
  messages_create: [(c) => c.beta.messages.create(PARAMS), () => json(MESSAGE)],
  messages_stream: [
    async (c) => { const s = c.beta.messages.stream(PARAMS); await s.finalMessage(); },
    () => ({ type: "text/event-stream", text: SSE }),
  ],
  messages_count_tokens: [
    (c) => { const { max_tokens, ...rest } = PARAMS; return c.beta.messages.countTokens(rest); },
    () => json({ input_tokens: 12 }),
  ],
  models_retrieve: [(c) => c.models.retrieve("claude-sonnet-4-6"), () => json({ id: "claude-sonnet-4-6" })],
  batches_create: [
    (c) => c.beta.messages.batches.create({
      requests: [{ custom_id: "a", params: { model: "claude-sonnet-4-6", max_tokens: 10, messages: [{ role: "user", content: "Hi" }] } }],
      betas: ["files-api-2025-04-14"],
    }),
    () => json({ id: "msgbatch_1", processing_status: "in_progress" }),
  ],
  batches_list: [
    async (c) => { await c.beta.messages.batches.list(); },
    () => json({ data: [], has_more: false, first_id: null, last_id: null }),
  ],
  batches_results: [
    async (c) => { for await (const _ of await c.beta.messages.batches.results("msgbatch_1")) {} },
    (n) => n === 1
      ? json({ id: "msgbatch_1", processing_status: "ended", results_url: `${BASE}/v1/messages/batches/msgbatch_1/results` })
      : { type: "application/binary", text: '{"custom_id":"a","result":{"type":"canceled"}}\n' },
  ],
  files_upload: [
    async (c) => c.beta.files.upload({ file: await toFile(Buffer.from("%PDF-1.4 golden"), "notes.pdf", { type: "application/pdf" }) }),
    () => json({ id: "file_1", type: "file", filename: "notes.pdf", mime_type: "application/pdf" }),
  ],
  files_list: [
    async (c) => { for await (const _ of c.beta.files.list()) {} },
    (n) => n === 1
      ? json({ data: [{ id: "file_1" }], has_more: true, next_page: "page_2" })
      : json({ data: [{ id: "file_2" }], has_more: false, next_page: null }),
  ],
  skills_create: [
    async (c) => c.beta.skills.create({
      display_title: "Golden",
      files: [await toFile(Buffer.from("PK golden"), "golden.zip", { type: "application/zip" })],
    }),
    () => json({ id: "skill_1" }),
  ],
  skills_list_page: [
    async (c) => { await c.beta.skills.list({ page: "page_2" }); },
    () => json({ data: [], has_more: false, next_page: null }),
  ],
  skill_versions_create: [
    async (c) => c.beta.skills.versions.create("skill_1", {
      files: [await toFile(Buffer.from("PK golden"), "golden.zip", { type: "application/zip" })],
    }),
    () => json({ id: "skillver_1", skill_id: "skill_1", version: "1" }),
  ],
  skill_versions_delete: [
    (c) => c.beta.skills.versions.delete("1759178010641129", { skill_id: "skill_1" }),
    () => json({ id: "1759178010641129", type: "skill_version_deleted" }),
  ],
};

const golden = {};
for (const [name, [call, answer]] of Object.entries(cases)) {
  const { client, seen } = recorder(answer);
  await call(client);
  golden[name] = seen;
}
fs.writeFileSync(OUT, JSON.stringify(golden, null, 1) + "\n");
