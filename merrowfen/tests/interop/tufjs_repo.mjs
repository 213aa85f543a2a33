// A TUF repository made with @tufjs/models, for merrowfen-tuf to read.
// usage: node tufjs_repo.mjs OUT_DIR TARGET_NAME TARGET_FILE
// Writes OUT_DIR/metadata/{1.root,root,1.targets,1.snapshot,timestamp}.json and
// OUT_DIR/targets/<sha256>.<name>, with consistent snapshots and Ed25519 keys.
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Metadata, MetadataKind, Signature } from '@tufjs/models';

const [outDir, targetName, targetFile] = process.argv.slice(2);
const content = readFileSync(targetFile);
const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const expires = new Date(Date.now() + 30 * 86400 * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');

function makeKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
  const canonical = `{"keytype":"ed25519","keyval":{"public":"${raw}"},"scheme":"ed25519"}`;
  return { id: sha256(canonical), json: { keytype: 'ed25519', scheme: 'ed25519', keyval: { public: raw } }, privateKey };
}
const keys = Object.fromEntries(['root', 'targets', 'snapshot', 'timestamp'].map((r) => [r, makeKey()]));

function signed(kind, body, role) {
  const md = Metadata.fromJSON(kind, { signed: body, signatures: [] });
  md.sign((data) => new Signature({ keyID: keys[role].id, sig: sign(null, data, keys[role].privateKey).toString('hex') }));
  return JSON.stringify(md.toJSON(), null, 1);
}
const common = (type) => ({ _type: type, spec_version: '1.0.31', version: 1, expires });

const root = signed(MetadataKind.Root, {
  ...common('root'),
  consistent_snapshot: true,
  keys: Object.fromEntries(Object.values(keys).map((k) => [k.id, k.json])),
  roles: Object.fromEntries(Object.entries(keys).map(([r, k]) => [r, { keyids: [k.id], threshold: 1 }])),
}, 'root');
const targets = signed(MetadataKind.Targets, {
  ...common('targets'),
  targets: { [targetName]: { length: content.length, hashes: { sha256: sha256(content) } } },
}, 'targets');
const snapshot = signed(MetadataKind.Snapshot, {
  ...common('snapshot'),
  meta: { 'targets.json': { version: 1, length: Buffer.byteLength(targets), hashes: { sha256: sha256(targets) } } },
}, 'snapshot');
const timestamp = signed(MetadataKind.Timestamp, {
  ...common('timestamp'),
  meta: { 'snapshot.json': { version: 1, length: Buffer.byteLength(snapshot), hashes: { sha256: sha256(snapshot) } } },
}, 'timestamp');

mkdirSync(join(outDir, 'metadata'), { recursive: true });
mkdirSync(join(outDir, 'targets'), { recursive: true });
for (const [name, text] of [['1.root.json', root], ['root.json', root], ['1.targets.json', targets],
                            ['1.snapshot.json', snapshot], ['timestamp.json', timestamp]]) {
  writeFileSync(join(outDir, 'metadata', name), text);
}
writeFileSync(join(outDir, 'targets', `${sha256(content)}.${targetName}`), content);
