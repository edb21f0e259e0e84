#!/usr/bin/node
// Cross-checks latchkey's tokens issued with a key id against Node's jose.
//
//   jose_interop.js KEY_FILE TOKENS_FILE KID
//     TOKENS_FILE holds an access token and a refresh token issued by latchkey
//     with the key id KID, one per line. jose picks each token's key by its
//     header's kid from two keys (the other one under another kid and with
//     other bytes), verifies it, and it must carry exactly the issued header
//     and claims. A set without KID must find no key for it.
//
// The key is read from KEY_FILE as raw bytes. Exit status 0 means success;
// failures are described on standard error, never with the key.
'use strict';

const fs = require('fs');

function fail(message) {
  console.error(message);
  process.exit(1);
}

// The Debian package installs under /usr/share/nodejs; jose 4 is CommonJS as
// well, a later one may be an ES module only.
async function loadJose() {
  try {
    return require('jose');
  } catch (e) {
    if (e.code !== 'ERR_REQUIRE_ESM') throw e;
    return import('jose');
  }
}

// A key lookup by kid, as jwtVerify takes it: the key of the header's kid.
function keyLookup(keys) {
  return (header) => {
    if (!Object.prototype.hasOwnProperty.call(keys, header.kid)) throw new Error('no key for kid');
    return keys[header.kid];
  };
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function main() {
  if (process.argv.length !== 5) fail('usage: jose_interop.js KEY_FILE TOKENS_FILE KID');
  const [keyFile, tokensFile, kid] = process.argv.slice(2);
  const jose = await loadJose();
  const key = fs.readFileSync(keyFile);
  const other = Buffer.concat([key, Buffer.from('x')]);
  const [access, refresh] = fs.readFileSync(tokensFile, 'ascii').split(/\s+/);
  const importOct = (bytes) =>
    jose.importJWK({kty: 'oct', k: bytes.toString('base64url'), alg: 'HS256'}, 'HS256');
  const keys = {[kid]: await importOct(key), ffffffffffffffff: await importOct(other)};
  const now = Math.floor(Date.now() / 1000);
  const wanted = {alg: 'HS256', kid: kid, typ: 'JWT'};
  for (const [name, token, lifetime, claims] of [
         ['access', access, 900, {admin: true, name: 'Jon Doe', sub: 1}],
         ['refresh', refresh, 86400, {sub: 1}]]) {
    const headerBytes = Buffer.from(token.split('.')[0], 'base64url').toString('latin1');
    if (headerBytes !== JSON.stringify(wanted)) fail(`${name} token: header bytes differ`);
    let result;
    try {
      result = await jose.jwtVerify(token, keyLookup(keys), {algorithms: ['HS256']});
    } catch (e) {
      fail(`${name} token: jose: ${e.code || e.name}: ${e.message}`);
    }
    if (!same(result.protectedHeader, wanted)) fail(`${name} token: unexpected header`);
    const {exp, ...rest} = result.payload;
    if (!same(rest, claims)) fail(`${name} token: unexpected claims`);
    if (Math.abs(exp - (now + lifetime)) > 5) fail(`${name} token: exp is not ${lifetime} s ahead`);
    const refused = await jose.jwtVerify(token, keyLookup({ffffffffffffffff: keys[kid]}))
                        .then(() => false, () => true);
    if (!refused) fail(`${name} token: verified without a key for its kid`);
  }
}

main().catch((e) => fail(`jose: ${e.code || e.name}: ${e.message}`));
