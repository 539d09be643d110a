// Writes tests/fixtures/jwe/jose_decrypted.json: every known-answer token of
// tests/fixtures/jwe/tokens.json (gen_auth_jwe_golden.py) decrypted by the npm `jose` package
// with its row's key, so a third implementation vouches for the bytes the minter must give.
//
//   npm install --prefix /tmp/jose jose
//   NODE_PATH=/tmp/jose/node_modules node tests/tools/gen_auth_jwe_jose_check.mjs
//
// Client folder it checks: qorv_clients/auth (jwe).
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const jose = require("jose");
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..");
const DIR = path.join(ROOT, "tests", "fixtures", "jwe");
const golden = JSON.parse(fs.readFileSync(path.join(DIR, "tokens.json"), "utf8"));

const rows = [];
for (const row of golden.rows) {
  const key = Buffer.from(row.key, "hex");
  const { plaintext, protectedHeader } = await jose.compactDecrypt(row.token, key, {
    keyManagementAlgorithms: [row.alg],
    contentEncryptionAlgorithms: [row.enc],
  });
  rows.push({ alg: protectedHeader.alg, enc: protectedHeader.enc,
              plaintext: new TextDecoder().decode(plaintext) });
}
fs.writeFileSync(path.join(DIR, "jose_decrypted.json"), JSON.stringify(rows, null, 1) + "\n");
