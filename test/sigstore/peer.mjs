// Signs package images for the signature verification tests and gives an
// independent verifier's verdict on each: node peer.mjs PLAN.json OUT.json.
//
// A mock certificate authority (one trusted, one whose clock runs an hour
// behind so that its certificates have expired when the log records them, one
// that no trusted root names), a mock transparency log and a mock certificate
// transparency log answer on a loopback port; the signing library signs
// through them, the OCI library attaches the bundles to the images in the
// registry, and the verifier checks each case against the same trusted root
// the test hands to the tool. Images in the classic signature-tag layout are
// pushed by the test itself from the pieces written to OUT.json.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

import { bundleFromJSON, bundleToJSON } from '@sigstore/bundle';
import { fulcioHandler, initializeCA, initializeCTLog, initializeTLog, rekorHandler } from '@sigstore/mock';
import { attachArtifactToImage } from '@sigstore/oci';
import { TrustedRoot } from '@sigstore/protobuf-specs';
import { DSSEBundleBuilder, FulcioSigner, MessageSignatureBundleBuilder, RekorWitness } from '@sigstore/sign';
import { Verifier, toSignedEntity, toTrustMaterial } from '@sigstore/verify';

const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const ecKey = () => crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const b64 = (buf) => Buffer.from(buf).toString('base64');

const ctLog = await initializeCTLog(ecKey());
const rootKey = ecKey();
const authorities = {
  good: await initializeCA(rootKey, ctLog),
  expired: await initializeCA(rootKey, ctLog, new Date(Date.now() - 3600 * 1000)),
  untrusted: await initializeCA(ecKey(), ctLog),
};

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;
const tlog = await initializeTLog(base, ecKey());
const handlers = { '/api/v1/log/entries': rekorHandler(tlog).fn };
for (const [name, ca] of Object.entries(authorities)) {
  handlers[`/${name}/api/v2/signingCert`] = fulcioHandler(ca).fn;
}
server.on('request', (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const fn = handlers[req.url];
    if (!fn) {
      res.writeHead(404).end();
      return;
    }
    const out = await fn(Buffer.concat(chunks).toString());
    res.writeHead(out.statusCode, { 'Content-Type': out.contentType || 'text/plain' }).end(out.response);
  });
});

const start = new Date(Date.now() - 24 * 3600 * 1000).toISOString();
const trustedRootJSON = {
  mediaType: 'application/vnd.dev.sigstore.trustedroot+json;version=0.1',
  tlogs: [{
    baseUrl: base, hashAlgorithm: 'SHA2_256',
    publicKey: { rawBytes: b64(tlog.publicKey), keyDetails: 'PKIX_ECDSA_P256_SHA_256', validFor: { start } },
    logId: { keyId: b64(crypto.createHash('sha256').update(tlog.publicKey).digest()) },
  }],
  certificateAuthorities: [{
    subject: { organization: 'sigstore.mock', commonName: 'sigstore' }, uri: base,
    certChain: { certificates: [{ rawBytes: b64(authorities.good.rootCertificate) }] }, validFor: { start },
  }],
  ctlogs: [{
    baseUrl: base, hashAlgorithm: 'SHA2_256',
    publicKey: { rawBytes: b64(ctLog.publicKey), keyDetails: 'PKIX_ECDSA_P256_SHA_256', validFor: { start } },
    logId: { keyId: b64(ctLog.logID) },
  }],
  timestampAuthorities: [],
};
const trustedRoot = TrustedRoot.fromJSON(trustedRootJSON);

const jwt = (iss, sub) => {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${part({ alg: 'none', typ: 'JWT' })}.${part({ iss, sub, aud: 'sigstore' })}.`;
};

// A signer holding a key of its own, as key authorities' signers do.
const keySigner = (pair) => ({
  sign: async (data) => ({
    signature: crypto.sign(pair.privateKey.asymmetricKeyType === 'ed25519' ? null : 'sha256', data, pair.privateKey),
    key: { $case: 'publicKey', publicKey: pair.publicKey.export({ format: 'pem', type: 'spki' }), hint: 'key' },
  }),
});

const simpleSigning = (repo, digest) => JSON.stringify({
  critical: { identity: { 'docker-reference': repo }, image: { 'docker-manifest-digest': digest },
              type: 'cosign container image signature' },
  optional: null,
});

const statement = (repo, digest, predicateType) => JSON.stringify({
  _type: 'https://in-toto.io/Statement/v1',
  subject: [{ name: repo, digest: { sha256: digest.slice('sha256:'.length) } }],
  predicateType, predicate: { builder: 'tests' },
});

function peerVerdict(c, bundleJSON, artifact, keyPem) {
  const keys = keyPem ? () => ({ publicKey: crypto.createPublicKey(keyPem), validFor: () => true }) : undefined;
  const verifier = new Verifier(toTrustMaterial(trustedRoot, keys), { tlogThreshold: 1, ctlogThreshold: keyPem ? 0 : 1 });
  // The verifier matches issuers exactly only: an issuer expression is
  // checked here against the issuer of the certificate it accepted.
  let policy = {};
  if (!keyPem) {
    if (c.policy.issuer) policy.extensions = { issuer: c.policy.issuer };
    if (c.policy.subject) policy.subjectAlternativeName = c.policy.subject;
    if (c.policy.subjectRegExp) policy.subjectAlternativeName = new RegExp(`^(?:${c.policy.subjectRegExp})$`);
  }
  try {
    const signer = verifier.verify(toSignedEntity(bundleFromJSON(bundleJSON), artifact), policy);
    const issuer = signer.identity?.extensions?.issuer || '';
    if (c.policy.issuerRegExp && !new RegExp(`^(?:${c.policy.issuerRegExp})$`).test(issuer)) {
      return `issuer ${issuer} does not match ${c.policy.issuerRegExp}`;
    }
    return '';
  } catch (e) {
    return `${e.code || e.name}: ${e.message}`;
  }
}

const results = { trustedRoot: trustedRootJSON, cases: [] };
// A registry that asks for no credentials is given none.
const credentials = plan.username ? { username: plan.username, password: plan.password } : undefined;
for (const c of plan.cases) {
  const out = { name: c.name, peer_error: '' };
  const manifest = Buffer.from(c.manifest, 'base64');
  const signed = c.sign_over === 'other' ? Buffer.from(c.other_manifest, 'base64') : manifest;
  const signedDigest = c.sign_over === 'other' ? c.other_digest : c.digest;
  const newKey = () => (c.key_type === 'ed25519' ? crypto.generateKeyPairSync('ed25519')
    : c.key_type === 'rsa' ? crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }) : ecKey());
  const authorityKey = newKey();
  const signingKey = c.wrong_key ? newKey() : authorityKey;
  const keyPem = c.signer === 'keyed' ? authorityKey.publicKey.export({ format: 'pem', type: 'spki' }) : '';
  out.key_pem = keyPem;
  const signer = c.signer === 'keyed'
    ? keySigner(signingKey)
    : new FulcioSigner({ fulcioBaseURL: `${base}/${c.ca || 'good'}`, identityProvider: { getToken: async () => jwt(c.iss, c.sub) } });
  const witnesses = [new RekorWitness({ rekorBaseURL: base, entryType: 'dsse' })];

  const errors = [];
  if (c.attach !== false) {
    // The classic layout signs a simple-signing payload; bundles sign the manifest.
    const data = c.layout === 'tag' ? Buffer.from(simpleSigning(c.repo, signedDigest)) : signed;
    const bundle = await new MessageSignatureBundleBuilder({ signer, witnesses }).create({ data });
    const json = bundleToJSON(bundle);
    if (c.tamper) {
      const sig = Buffer.from(json.messageSignature.signature, 'base64');
      sig[sig.length - 3] ^= 1;
      json.messageSignature.signature = b64(sig);
    }
    if (c.drop_tlog) json.verificationMaterial.tlogEntries = [];
    if (c.layout === 'tag') {
      const e = json.verificationMaterial.tlogEntries[0];
      const certificate = json.verificationMaterial.certificate || json.verificationMaterial.x509CertificateChain?.certificates[0];
      out.tag = {
        payload: b64(data),
        signature: json.messageSignature.signature,
        certificate: certificate
          ? `-----BEGIN CERTIFICATE-----\n${certificate.rawBytes.match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`
          : '',
        bundle: e ? JSON.stringify({
          SignedEntryTimestamp: e.inclusionPromise.signedEntryTimestamp,
          Payload: { body: e.canonicalizedBody, integratedTime: Number(e.integratedTime),
                     logIndex: Number(e.logIndex), logID: Buffer.from(e.logId.keyId, 'base64').toString('hex') },
        }) : '',
      };
      const err = peerVerdict(c, json, data, keyPem);
      if (err) errors.push(err);
      else if (JSON.parse(data).critical.image['docker-manifest-digest'] !== c.digest) errors.push('payload names another digest');
    } else {
      await attachArtifactToImage({ imageName: c.repo, imageDigest: c.digest, artifact: Buffer.from(JSON.stringify(json)),
                                    mediaType: json.mediaType, credentials });
      const err = peerVerdict(c, json, manifest, keyPem);
      if (err) errors.push(err);
    }
  } else {
    errors.push('no signature');
  }
  if (c.attestation) {
    const payload = Buffer.from(statement(c.repo, c.digest, c.attestation));
    // The mock log keeps a DSSE entry as it was proposed, a form the verifier
    // does not read; the in-toto entry it keeps as the verifier expects.
    const intoto = [new RekorWitness({ rekorBaseURL: base, entryType: 'intoto' })];
    const bundle = await new DSSEBundleBuilder({ signer, witnesses: intoto }).create({ data: payload, type: 'application/vnd.in-toto+json' });
    const json = bundleToJSON(bundle);
    await attachArtifactToImage({ imageName: c.repo, imageDigest: c.digest, artifact: Buffer.from(JSON.stringify(json)),
                                  mediaType: json.mediaType, credentials,
                                  annotations: { 'dev.sigstore.bundle.predicateType': c.attestation } });
    if (c.want_predicate) {
      const err = peerVerdict(c, json, undefined, keyPem);
      if (err) errors.push(err);
      else if (c.attestation !== c.want_predicate) errors.push('attestation of another predicate type');
    }
  } else if (c.want_predicate) {
    errors.push('no attestation');
  }
  out.peer_error = errors.join('; ');
  results.cases.push(out);
}
fs.writeFileSync(process.argv[3], JSON.stringify(results, null, 1));
server.close();
