// Writes tests/fixtures/google_live/schema_golden.json: the function declaration the official
// Google Gen AI client (npm `@google/genai`) sends in its Live setup for a tool whose JSON
// Schema gives lists of types ("type": ["integer", "null"]), recorded by a loopback peer.
// `input` is the schema handed to the client, `parameters` what went out.
//
//   npm install --prefix /tmp/genai-client @google/genai@3.6.1 ws
//   NODE_PATH=/tmp/genai-client/node_modules node tests/tools/gen_google_live_schema_golden.mjs
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const genai = require("@google/genai");
const { WebSocketServer } = require("ws");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const OUT = path.join(ROOT, "tests", "fixtures", "google_live", "schema_golden.json");

const INPUT = {
  type: "object",
  properties: {
    count: { type: ["integer", "null"], description: "How many." },
    name: { type: ["null", "string"] },
    tags: { type: "array", items: { type: ["string", "null"] } },
    either: { type: ["string", "integer"] },
    maybe_either: { type: ["string", "number", "null"] },
    where: {
      type: ["object", "null"],
      properties: { city: { type: ["string", "null"] } },
      required: ["city"],
    },
  },
  required: ["count"],
};

let setup;
let gotSetup;
const received = new Promise((resolve) => (gotSetup = resolve));
const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
server.on("connection", (socket) => {
  socket.on("message", (data) => {
    const message = JSON.parse(data.toString());
    if (!message.setup) return;
    setup = message.setup;
    socket.send(JSON.stringify({ setupComplete: {} }));
    gotSetup();
  });
});
await new Promise((resolve) => server.on("listening", resolve));

const ai = new genai.GoogleGenAI({
  apiKey: "AIza-live-test",
  apiVersion: "v1beta",
  httpOptions: { baseUrl: `http://127.0.0.1:${server.address().port}` },
});
const session = await ai.live.connect({
  model: "gemini-live-test",
  config: {
    responseModalities: [genai.Modality.AUDIO],
    tools: [
      {
        functionDeclarations: [
          {
            name: "count_things",
            description: "Counts things.",
            // The client rewrites the schema it is given: hand it a copy.
            parameters: JSON.parse(JSON.stringify(INPUT)),
            behavior: genai.Behavior.NON_BLOCKING,
          },
        ],
      },
    ],
  },
  callbacks: { onmessage: () => {}, onerror: () => {}, onclose: () => {} },
});

const timer = setTimeout(() => {
  console.error("no setup arrived");
  process.exit(1);
}, 20000);
await received;
clearTimeout(timer);
session.close();
server.close();

const declaration = setup.tools[0].functionDeclarations[0];
fs.writeFileSync(OUT, JSON.stringify({ input: INPUT, parameters: declaration.parameters }, null, 1) + "\n");
console.log(`wrote ${OUT}`);
process.exit(0);
