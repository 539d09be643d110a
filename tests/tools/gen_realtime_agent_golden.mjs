// Writes tests/fixtures/livekit/token_oracle.json and tests/fixtures/pipecat/frames_oracle.json
// from the agent transports' official npm packages, so the sessions' tests compare with them
// without npm at test time:
// - livekit-server-sdk: the claims of its own access token for the tests' settings, and the
//   claims its TokenVerifier reads from ours (it must accept it); issue times are kept as the
//   lifetime (exp - nbf), since they differ from run to run.
// - @pipecat-ai/websocket-transport: frames of the kinds its types know (fields 1-4) written
//   with its Frame type, and our audio frame as its Frame type decodes it. The package exports
//   only its serializer, so its module is loaded from a copy that also exports the Frame type.
//
//   npm install --prefix /tmp/rt-agents livekit-server-sdk @pipecat-ai/websocket-transport
//   QORV_ORACLE_DUMP=/tmp/livekit_ours.json build/test_qorv_inference_realtime_session_livekit \
//       --gtest_filter='*Oracle*'
//   QORV_ORACLE_DUMP=/tmp/pipecat_ours.json build/test_qorv_inference_realtime_session_pipecat \
//       --gtest_filter='*Oracle*'
//   NODE_PATH=/tmp/rt-agents/node_modules node tests/tools/gen_realtime_agent_golden.mjs \
//       /tmp/livekit_ours.json /tmp/pipecat_ours.json
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const MODULES = process.env.NODE_PATH ?? "node_modules";
const require = createRequire(path.join(MODULES, "noop.js"));
const { AccessToken, TokenVerifier } = require("livekit-server-sdk");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const [livekitOurs, pipecatOurs] = process.argv.slice(2).map((p) => JSON.parse(fs.readFileSync(p, "utf8")));

function timeless(claims) {
  const { nbf, exp, ...rest } = claims;
  return { ...rest, lifetime: exp - nbf };
}

function payload(token) {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString());
}

// LiveKit.
const s = livekitOurs.settings;
const at = new AccessToken(s.api_key, s.api_secret, { identity: s.identity });
at.addGrant({ roomJoin: true, room: s.room });
const theirs = await at.toJwt();
const verified = await new TokenVerifier(s.api_key, s.api_secret).verify(livekitOurs.token);
const ourPayload = payload(livekitOurs.token);
const livekit = {
  settings: s,
  theirs_header: JSON.parse(Buffer.from(theirs.split(".")[0], "base64url").toString()),
  theirs_claims: timeless(payload(theirs)),
  ours_verified: timeless({ ...verified, nbf: ourPayload.nbf, exp: ourPayload.exp }),
};
fs.writeFileSync(path.join(ROOT, "tests/fixtures/livekit/token_oracle.json"),
                 JSON.stringify(livekit, null, 2) + "\n");

// Pipecat.
const dist = path.join(MODULES, "@pipecat-ai/websocket-transport/dist");
const source = fs.readFileSync(path.join(dist, "index.module.js"), "utf8");
const frameName = source.match(/const (\S+) = new \S+\$var\$Frame\$Type\(\);/)[1];
const copy = path.join(dist, "index.oracle.mjs");
fs.writeFileSync(copy, source + `\nexport { ${frameName} as OracleFrame };\n`);
const pipecat = await import(pathToFileURL(copy).href);
const Frame = pipecat.OracleFrame;
const hex = (bytes) => Buffer.from(bytes).toString("hex");
const written = [
  { kind: "text", frame: { oneofKind: "text", text: { id: 7n, name: "tts", text: "Hello" } } },
  { kind: "transcription",
    frame: { oneofKind: "transcription",
             transcription: { id: 8n, name: "stt", text: "said", userId: "u1", timestamp: "2026-12-19T00:00:00Z" } } },
  { kind: "message", frame: { oneofKind: "message", message: { data: '{"type":"hello"}' } } },
  { kind: "empty_text", frame: { oneofKind: "text", text: { id: 0n, name: "", text: "" } } },
].map(({ kind, frame }) => {
  const m = Frame.create({ frame });
  const fields = { ...m.frame[m.frame.oneofKind] };
  for (const k of Object.keys(fields)) if (typeof fields[k] === "bigint") fields[k] = fields[k].toString();
  return { kind, hex: hex(Frame.toBinary(m)), fields };
});
// Their serializer's audio frame: always named "audio".
const pcm = new Uint8Array(960).fill(5);
const serialized = new pipecat.ProtobufFrameSerializer().serializeAudio(pcm.buffer, 24000, 1);
const back = Frame.fromBinary(serialized).frame.audio;
written.push({ kind: "audio", hex: hex(serialized),
               fields: { id: back.id.toString(), name: back.name, audio_length: back.audio.length,
                         sampleRate: back.sampleRate, numChannels: back.numChannels } });
const ours = Frame.fromBinary(Buffer.from(pipecatOurs.audio_frame_hex, "hex"));
const audio = ours.frame.audio;
const frames = {
  theirs: written,
  ours: {
    hex: pipecatOurs.audio_frame_hex,
    kind: ours.frame.oneofKind,
    decoded: { id: audio.id.toString(), name: audio.name, audio_length: audio.audio.length,
               first_byte: audio.audio[0], sampleRate: audio.sampleRate, numChannels: audio.numChannels,
               pts: audio.pts === undefined ? null : audio.pts.toString() },
  },
};
fs.writeFileSync(path.join(ROOT, "tests/fixtures/pipecat/frames_oracle.json"),
                 JSON.stringify(frames, null, 2) + "\n");
fs.unlinkSync(copy);
