// Writes tests/fixtures/google_live/client_golden.json: the messages the official Google Gen AI
// client (npm `@google/genai`) sends over its Live WebSocket for the settings the Gemini Live
// session tests use, recorded by a loopback peer that answers the setup with setupComplete.
// The key travels in the URL's query there (the session uses the x-goog-api-key header); only
// the path is kept.
//
//   npm install --prefix /tmp/genai-client @google/genai ws
//   NODE_PATH=/tmp/genai-client/node_modules node tests/tools/gen_google_live_golden.mjs
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const genai = require("@google/genai");
const { WebSocketServer } = require("ws");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const OUT = path.join(ROOT, "tests", "fixtures", "google_live", "client_golden.json");

const received = [];
let target = "";
let gotAll;
const allReceived = new Promise((resolve) => (gotAll = resolve));
const EXPECTED = 5;

const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
server.on("connection", (socket, request) => {
  // The client joins the path to a base URL ending in "/": one slash is the path.
  target = request.url.split("?")[0].replace(/^\/+/, "/");
  socket.on("message", (data) => {
    const message = JSON.parse(data.toString());
    received.push(message);
    if (message.setup) socket.send(JSON.stringify({ setupComplete: {} }));
    if (received.length === EXPECTED) gotAll();
  });
});
await new Promise((resolve) => server.on("listening", resolve));
const port = server.address().port;

const ai = new genai.GoogleGenAI({
  apiKey: "AIza-live-test",
  // The version the session's socket path names (the client's own default differs).
  apiVersion: "v1beta",
  httpOptions: { baseUrl: `http://127.0.0.1:${port}` },
});

// The settings of GoogleRealtimeSessionWire.SetupCarriesTheConnectConfiguration..., with the
// tool's references already inlined (the client sends the schema as given).
const session = await ai.live.connect({
  model: "gemini-live-test",
  config: {
    responseModalities: [genai.Modality.AUDIO],
    inputAudioTranscription: {},
    outputAudioTranscription: {},
    systemInstruction: "Be brief.",
    speechConfig: { voiceConfig: { prebuiltVoiceConfig: { voiceName: "Puck" } } },
    temperature: 0.4,
    maxOutputTokens: 256,
    realtimeInputConfig: {
      automaticActivityDetection: { disabled: false, silenceDurationMs: 500 },
      activityHandling: "START_OF_ACTIVITY_INTERRUPTS",
    },
    contextWindowCompression: { triggerTokens: 2000, slidingWindow: { targetTokens: 1000 } },
    sessionResumption: {},
    tools: [
      {
        functionDeclarations: [
          {
            name: "lookup",
            description: "Looks a city up.",
            parameters: {
              type: "object",
              properties: {
                place: {
                  type: "object",
                  properties: { city_name: { type: "string" } },
                  required: ["city_name"],
                },
              },
              required: ["place"],
            },
            behavior: genai.Behavior.NON_BLOCKING,
          },
        ],
      },
    ],
  },
  callbacks: { onmessage: () => {}, onerror: () => {}, onclose: () => {} },
});

session.sendRealtimeInput({ text: "Hello" });
session.sendRealtimeInput({ audio: { data: "AAEC/w==", mimeType: "audio/pcm" } });
session.sendRealtimeInput({ video: { data: "/9j/", mimeType: "image/jpeg" } });
session.sendToolResponse({
  functionResponses: [
    {
      id: "call-2",
      name: "fast_clock",
      response: { output: "12:00" },
      scheduling: genai.FunctionResponseScheduling.INTERRUPT,
    },
  ],
});

const timer = setTimeout(() => {
  console.error(`only ${received.length} of ${EXPECTED} messages arrived`);
  process.exit(1);
}, 20000);
await allReceived;
clearTimeout(timer);
session.close();
server.close();

fs.writeFileSync(OUT, JSON.stringify({ target, messages: received }, null, 1) + "\n");
console.log(`wrote ${OUT} (${received.length} messages)`);
process.exit(0);
