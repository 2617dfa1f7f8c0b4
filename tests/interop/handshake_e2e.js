'use strict';
// End-to-end checks of the plugin handshake, written independently of the
// plugin's C++ code: starts a plugin executable the way the host does
// (environment, first stdout line), then talks to it with @grpc/grpc-js,
// optionally through automatic mutual TLS and/or the stream multiplexer
// (a small client written here from the frame layout).
//
//   node handshake_e2e.js <plugin executable> <scenario>
//
// Exits 0 when the scenario passes; prints what failed otherwise.

const assert = require('assert');
const cp = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { Duplex } = require('stream');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const PLUGIN = process.argv[2];
const SCENARIO = process.argv[3];

const REFUSAL =
  'This binary is a plugin. These are not meant to be executed directly.\n' +
  'Please execute the program that consumes these plugins, which will\n' +
  'load any plugins automatically\n';

// ---- our own copies of the wire schemas ----

const HEALTH_PROTO = `syntax = "proto3";
package grpc.health.v1;
message HealthCheckRequest { string service = 1; }
message HealthCheckResponse {
  enum ServingStatus { UNKNOWN = 0; SERVING = 1; NOT_SERVING = 2; SERVICE_UNKNOWN = 3; }
  ServingStatus status = 1;
}
service Health { rpc Check(HealthCheckRequest) returns (HealthCheckResponse); }
`;
const PLUGIN_PROTO = `syntax = "proto3";
package plugin;
message Nothing {}
message ConnInfo {
  uint32 service_id = 1;
  string network = 2;
  string address = 3;
  message Knock { bool knock = 1; bool ack = 2; string error = 3; }
  Knock knock = 4;
}
message StdioData {
  enum Channel { INVALID = 0; STDOUT = 1; STDERR = 2; }
  Channel channel = 1;
  bytes data = 2;
}
service GRPCBroker { rpc StartStream(stream ConnInfo) returns (stream ConnInfo); }
service GRPCController { rpc Shutdown(Nothing) returns (Nothing); }
service GRPCStdio { rpc StreamStdio(Nothing) returns (stream StdioData); }
`;

function loadSchemas() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvhs-proto-'));
  fs.writeFileSync(path.join(dir, 'health.proto'), HEALTH_PROTO);
  fs.writeFileSync(path.join(dir, 'plugin.proto'), PLUGIN_PROTO);
  const def = protoLoader.loadSync([path.join(dir, 'health.proto'), path.join(dir, 'plugin.proto')], {
    keepCase: true,
    enums: String,
    defaults: true,
  });
  fs.rmSync(dir, { recursive: true, force: true });
  return grpc.loadPackageDefinition(def);
}
const pkg = loadSchemas();

// ---- helpers ----

const cleanups = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, pred, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function withTimeout(promise, ms, what) {
  let t;
  return Promise.race([
    promise,
    new Promise((_, rej) => {
      t = setTimeout(() => rej(new Error(`timed out: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(t));
}

function baseEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('PLUGIN_') || k === 'korvane_plugin_type') continue;
    env[k] = v;
  }
  env.korvane_plugin_type = 'datasource';
  env.PLUGIN_PROTOCOL_VERSIONS = '2';
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

// Starts the plugin as the host would; resolves `line` with the first
// stdout line (null when the process exits first).
function start(extraEnv = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvhs-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const child = cp.spawn(PLUGIN, [], {
    env: baseEnv({ PLUGIN_UNIX_SOCKET_DIR: dir, ...extraEnv }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  cleanups.push(() => child.kill('SIGKILL'));
  const p = { child, dir, stdout: '', stderr: '' };
  p.exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  child.stderr.on('data', (d) => (p.stderr += d));
  p.line = new Promise((res) => {
    child.stdout.on('data', (d) => {
      p.stdout += d;
      const i = p.stdout.indexOf('\n');
      if (i >= 0) res(p.stdout.slice(0, i));
    });
    child.on('exit', () => res(null));
  });
  return p;
}

async function handshake(p) {
  const line = await withTimeout(p.line, 10000, 'handshake line');
  assert.ok(line !== null, `no handshake line; stderr:\n${p.stderr}`);
  return line.split('|');
}

function logLines(p) {
  return p.stderr
    .split('\n')
    .filter((l) => l.startsWith('{'))
    .map((l) => JSON.parse(l));
}

function unary(client, method, req, deadlineMs = 5000) {
  return new Promise((res, rej) =>
    client[method](req, { deadline: Date.now() + deadlineMs }, (e, r) => (e ? rej(e) : res(r))),
  );
}

function connect(target, creds = grpc.credentials.createInsecure(), options = {}) {
  const channel = new grpc.Channel(target, creds, options);
  const o = { channelOverride: channel };
  const c = {
    channel,
    health: new pkg.grpc.health.v1.Health(target, creds, o),
    controller: new pkg.plugin.GRPCController(target, creds, o),
    stdio: new pkg.plugin.GRPCStdio(target, creds, o),
    broker: new pkg.plugin.GRPCBroker(target, creds, o),
    raw: new grpc.Client(target, creds, o),
  };
  cleanups.push(() => channel.close());
  return c;
}

function echo(c, text) {
  return new Promise((res, rej) =>
    c.raw.makeUnaryRequest(
      '/test.Echo/Print',
      (b) => b,
      (b) => b,
      Buffer.from(text),
      { deadline: Date.now() + 10000 },
      (e, r) => (e ? rej(e) : res(r)),
    ),
  );
}

async function expectServing(c) {
  for (const service of ['', 'plugin']) {
    const r = await unary(c.health, 'Check', { service });
    assert.strictEqual(r.status, 'SERVING', `health of "${service}"`);
  }
}

// Opens StreamStdio, makes the plugin print, and checks the bytes arrive
// tagged by channel, in non-empty chunks.
async function expectStdio(c, p) {
  const chunks = [];
  const call = c.stdio.StreamStdio({});
  call.on('data', (d) => chunks.push(d));
  call.on('error', () => {});
  await echo(c, 'hello-stdio');
  const text = (ch) =>
    Buffer.concat(chunks.filter((x) => x.channel === ch).map((x) => x.data)).toString();
  await waitFor('stdio chunks', () => text('STDOUT').includes('out:hello-stdio\n') && text('STDERR').includes('err:hello-stdio\n'));
  assert.ok(chunks.every((x) => x.data.length > 0), 'an empty stdio chunk');
  assert.ok(!p.stderr.includes('err:hello-stdio'), 'stderr text bypassed the stdio stream');
  assert.ok(!p.stdout.includes('out:hello-stdio'), 'stdout text bypassed the stdio stream');
  return call;
}

async function shutdownAndExpectExit(c, p, socketPath) {
  assert.ok(fs.statSync(socketPath).isSocket(), 'socket file missing while serving');
  const started = Date.now();
  c.controller.Shutdown({}, () => {});
  const { code, signal } = await withTimeout(p.exited, 2000, 'exit within 2 s of Shutdown');
  assert.strictEqual(signal, null);
  assert.strictEqual(code, 0, `exit status; stderr:\n${p.stderr}`);
  const elapsed = Date.now() - started;
  assert.ok(elapsed < 2000, `exit took ${elapsed} ms`);
  console.log(`exit ${elapsed} ms after Shutdown`);
  assert.ok(!fs.existsSync(socketPath), 'socket file left behind');
}

function expectFields(fields, n) {
  assert.strictEqual(fields.length, n, `field count of ${fields.join('|')}`);
  assert.strictEqual(fields[0], '1');
  assert.strictEqual(fields[1], '2');
  assert.strictEqual(fields[2], 'unix');
  assert.ok(path.isAbsolute(fields[3]) && /^plugin\d+$/.test(path.basename(fields[3])), fields[3]);
  assert.strictEqual(fields[4], 'grpc');
}

// Host-side certificate material made with the openssl tool.
function makeCert(dir, name) {
  const key = path.join(dir, `${name}.key`);
  const pem = path.join(dir, `${name}.pem`);
  cp.execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-521', '-nodes',
    '-keyout', key, '-out', pem, '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost',
    '-addext', 'keyUsage=digitalSignature,keyEncipherment,keyAgreement,keyCertSign',
    '-addext', 'extendedKeyUsage=clientAuth,serverAuth',
  ], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(pem) };
}

// Checks field 6 and returns the plugin's certificate as PEM.
function pluginCertificate(field) {
  assert.ok(field.length > 50, 'certificate field too short');
  assert.ok(/^[A-Za-z0-9+/]+$/.test(field), 'certificate field is not unpadded standard base64');
  const x = new crypto.X509Certificate(Buffer.from(field, 'base64'));
  assert.ok(x.checkHost('localhost'), 'certificate not valid for localhost');
  assert.ok(x.subjectAltName.includes('DNS:localhost'), x.subjectAltName);
  assert.ok(x.ca, 'certificate is not a CA');
  assert.ok(x.keyUsage.includes('1.3.6.1.5.5.7.3.1') && x.keyUsage.includes('1.3.6.1.5.5.7.3.2'), String(x.keyUsage));
  assert.ok(x.verify(x.publicKey), 'not self-signed');
  const now = Date.now();
  assert.ok(new Date(x.validFrom).getTime() <= now - 20000, `validFrom ${x.validFrom}`);
  assert.ok(new Date(x.validTo).getTime() > now + 29 * 365 * 24 * 3600 * 1000, `validTo ${x.validTo}`);
  return x.toString();
}

function tlsOptions() {
  return { 'grpc.ssl_target_name_override': 'localhost', 'grpc.default_authority': 'localhost' };
}

// ---- the stream multiplexer, client side ----

const DATA = 0, WINDOW = 1, PING = 2, GOAWAY = 3;
const SYN = 1, ACK = 2, FIN = 4, RST = 8;
const WINDOW_SIZE = 256 * 1024;

class MuxStream extends Duplex {
  constructor(mux, id) {
    super();
    this.mux = mux;
    this.id = id;
    this.sendWindow = WINDOW_SIZE;
    this.pending = [];
    this.outstanding = 0; // bytes received and not yet granted back
    this.closedLocal = false;
  }
  _write(chunk, _enc, cb) {
    this.pending.push([chunk, cb]);
    this.flush();
  }
  flush() {
    while (this.pending.length && this.sendWindow > 0) {
      const [chunk, cb] = this.pending[0];
      const n = Math.min(chunk.length, this.sendWindow, 64 * 1024);
      this.mux.send(DATA, 0, this.id, n, chunk.subarray(0, n));
      this.sendWindow -= n;
      if (n === chunk.length) {
        this.pending.shift();
        cb();
      } else {
        this.pending[0][0] = chunk.subarray(n);
      }
    }
    if (!this.pending.length && this.finalCb) {
      this.mux.send(WINDOW, FIN, this.id, 0);
      this.closedLocal = true;
      const cb = this.finalCb;
      this.finalCb = null;
      cb();
    }
  }
  _final(cb) {
    this.finalCb = cb;
    this.flush();
  }
  _read() {}
  onData(payload) {
    this.outstanding += payload.length;
    if (this.outstanding > WINDOW_SIZE) this.mux.errors.push(`stream ${this.id}: peer overran our window`);
    this.push(Buffer.from(payload));
    if (this.outstanding >= WINDOW_SIZE / 2) {
      this.mux.send(WINDOW, 0, this.id, this.outstanding);
      this.outstanding = 0;
    }
  }
  _destroy(err, cb) {
    if (!this.closedLocal && !this.mux.sock.destroyed) this.mux.send(WINDOW, RST, this.id, 0);
    this.closedLocal = true;
    this.mux.streams.delete(this.id);
    cb(err);
  }
}

class Mux {
  constructor(sock) {
    this.sock = sock;
    this.nextId = 1;
    this.streams = new Map();
    this.acked = new Set();
    this.pings = new Map();
    this.errors = [];
    this.goAway = null;
    this.buf = Buffer.alloc(0);
    sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.parse();
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      for (const s of this.streams.values()) s.destroy();
    });
  }
  send(type, flags, id, length, payload) {
    const h = Buffer.alloc(12);
    h.writeUInt8(0, 0);
    h.writeUInt8(type, 1);
    h.writeUInt16BE(flags, 2);
    h.writeUInt32BE(id, 4);
    h.writeUInt32BE(length, 8);
    this.sock.write(payload ? Buffer.concat([h, payload]) : h);
  }
  parse() {
    while (this.buf.length >= 12) {
      const version = this.buf.readUInt8(0);
      const type = this.buf.readUInt8(1);
      const flags = this.buf.readUInt16BE(2);
      const id = this.buf.readUInt32BE(4);
      const length = this.buf.readUInt32BE(8);
      const size = type === DATA ? 12 + length : 12;
      if (this.buf.length < size) return;
      const payload = this.buf.subarray(12, size);
      this.buf = this.buf.subarray(size);
      if (version !== 0) this.errors.push(`frame version ${version}`);
      this.onFrame(type, flags, id, length, payload);
    }
  }
  onFrame(type, flags, id, length, payload) {
    if (type === PING) {
      if (flags & ACK) {
        const w = this.pings.get(length);
        if (w) {
          this.pings.delete(length);
          w();
        }
      } else if (flags & SYN) {
        this.send(PING, ACK, 0, length);
      }
      return;
    }
    if (type === GOAWAY) {
      this.goAway = length;
      return;
    }
    if (id % 2 === 0) this.errors.push(`plugin used even stream id ${id}`);
    if (flags & ACK) this.acked.add(id);
    const s = this.streams.get(id);
    if (!s) return;
    if (type === WINDOW) {
      s.sendWindow += length;
      s.flush();
    } else if (type === DATA && length > 0) {
      s.onData(payload);
    }
    if (flags & FIN) s.push(null);
    if (flags & RST) s.destroy();
  }
  open() {
    const id = this.nextId;
    this.nextId += 2;
    const s = new MuxStream(this, id);
    this.streams.set(id, s);
    this.send(WINDOW, SYN, id, 0);
    return s;
  }
  ping(value) {
    return new Promise((res) => {
      this.pings.set(value, res);
      this.send(PING, SYN, 0, value);
    });
  }
}

// Connects the multiplexer to the plugin's socket and offers a local Unix
// socket through which each gRPC connection becomes one stream.
async function muxProxy(pluginSocket) {
  const sock = net.connect(pluginSocket);
  await new Promise((res, rej) => {
    sock.once('connect', res);
    sock.once('error', rej);
  });
  const mux = new Mux(sock);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvhs-proxy-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const proxyPath = path.join(dir, 'proxy.sock');
  const server = net.createServer((conn) => {
    const st = mux.open();
    conn.pipe(st);
    st.pipe(conn);
    conn.on('error', () => st.destroy());
    st.on('error', () => conn.destroy());
  });
  await new Promise((res) => server.listen(proxyPath, res));
  cleanups.push(() => server.close());
  cleanups.push(() => sock.destroy());
  return { mux, target: `unix:${proxyPath}` };
}

// ---- scenarios ----

const scenarios = {
  // Plaintext: line fields, health, stdio, broker stream, SIGINT ignored,
  // Shutdown ends the process with status 0 and removes the socket.
  async plain() {
    const p = start();
    const f = await handshake(p);
    expectFields(f, 6);
    assert.strictEqual(f[5], '', 'sixth field without a client certificate');
    const c = connect(`unix:${f[3]}`);
    await expectServing(c);
    const broker = c.broker.StartStream();
    broker.on('error', () => {});
    broker.write({ service_id: 1, network: 'unix', address: '/nonexistent' });
    await expectStdio(c, p);

    // One at a time: signals sent together may be merged into one delivery.
    const interrupts = () => logLines(p).filter((l) => l['@message'] === 'plugin received interrupt signal, ignoring');
    p.child.kill('SIGINT');
    await waitFor('first interrupt trace line', () => interrupts().length === 1);
    p.child.kill('SIGINT');
    await waitFor('second interrupt trace line', () => interrupts().length === 2);
    const counts = interrupts().map((l) => [l['@level'], l.count]);
    assert.deepStrictEqual(counts, [['trace', 1], ['trace', 2]]);
    await expectServing(c);

    const addr = logLines(p).find((l) => l['@message'] === 'plugin address');
    assert.ok(addr && addr.network === 'unix' && addr.address === f[3], 'plugin address log line');
    for (const l of logLines(p)) assert.ok(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)$/.test(l['@timestamp']), l['@timestamp']);
    await shutdownAndExpectExit(c, p, f[3]);
  },

  // Nobody reads StreamStdio: writing to the standard streams must not
  // block; once a reader comes it gets the newest output.
  async stdio_unread() {
    const p = start();
    const f = await handshake(p);
    const c = connect(`unix:${f[3]}`);
    const filler = 'f'.repeat(60);
    for (let i = 0; i < 1500; i++) await echo(c, `${filler}${String(i).padStart(4, '0')}`);
    const chunks = [];
    const call = c.stdio.StreamStdio({});
    call.on('data', (d) => chunks.push(d));
    call.on('error', () => {});
    await echo(c, 'after-the-flood');
    const text = () => Buffer.concat(chunks.map((x) => x.data)).toString();
    await waitFor('output written after the reader came', () => text().includes('out:after-the-flood') && text().includes('err:after-the-flood'));
    assert.ok(!text().includes(`${filler}0000`), 'the oldest output should have been dropped');
    await shutdownAndExpectExit(c, p, f[3]);
  },

  // Without the cookie: the refusal on stderr, status 1, no socket.
  async no_cookie() {
    const p = start({ korvane_plugin_type: undefined });
    const { code } = await withTimeout(p.exited, 5000, 'exit');
    assert.strictEqual(code, 1);
    assert.strictEqual(p.stderr, REFUSAL);
    assert.strictEqual(p.stdout, '');
    assert.deepStrictEqual(fs.readdirSync(p.dir), []);
  },

  async wrong_cookie() {
    const p = start({ korvane_plugin_type: 'datasourcE' });
    const { code } = await withTimeout(p.exited, 5000, 'exit');
    assert.strictEqual(code, 1);
    assert.strictEqual(p.stderr, REFUSAL);
    assert.strictEqual(p.stdout, '');
    assert.deepStrictEqual(fs.readdirSync(p.dir), []);
  },

  // A bad version entry is reported and skipped; version 2 is announced
  // even though the host did not list it.
  async versions() {
    const p = start({ PLUGIN_PROTOCOL_VERSIONS: '1,x' });
    const f = await handshake(p);
    expectFields(f, 6);
    assert.ok(p.stderr.startsWith('server sent invalid plugin version "x"{'), p.stderr);
    const c = connect(`unix:${f[3]}`);
    await shutdownAndExpectExit(c, p, f[3]);
  },

  async group_id() {
    const gid = process.getgid();
    const p = start({ PLUGIN_UNIX_SOCKET_GROUP: String(gid) });
    const f = await handshake(p);
    const st = fs.statSync(f[3]);
    assert.strictEqual(st.gid, gid);
    assert.strictEqual(st.mode & 0o777, 0o660);
    const c = connect(`unix:${f[3]}`);
    await expectServing(c);
    await shutdownAndExpectExit(c, p, f[3]);
  },

  async group_name() {
    const gid = process.getgid();
    const entry = fs.readFileSync('/etc/group', 'utf8').split('\n').map((l) => l.split(':')).find((e) => e[2] === String(gid));
    if (!entry) {
      console.log(`no /etc/group entry for gid ${gid}; skipped`);
      return;
    }
    const p = start({ PLUGIN_UNIX_SOCKET_GROUP: entry[0] });
    const f = await handshake(p);
    const st = fs.statSync(f[3]);
    assert.strictEqual(st.gid, gid);
    assert.strictEqual(st.mode & 0o777, 0o660);
    const c = connect(`unix:${f[3]}`);
    await shutdownAndExpectExit(c, p, f[3]);
  },

  // An unknown group: "plugin init error", no line, status 0, no socket.
  async bad_group() {
    const p = start({ PLUGIN_UNIX_SOCKET_GROUP: 'kv-no-such-group' });
    const { code } = await withTimeout(p.exited, 5000, 'exit');
    assert.strictEqual(code, 0);
    assert.strictEqual(p.stdout, '');
    const l = logLines(p).find((x) => x['@message'] === 'plugin init error');
    assert.ok(l, p.stderr);
    assert.strictEqual(l['@level'], 'error');
    assert.strictEqual(l.error, 'failed to find gid from "kv-no-such-group": group: unknown group kv-no-such-group');
    assert.deepStrictEqual(fs.readdirSync(p.dir), []);
  },

  // The caller's registration fails: "protocol init", no line, status 0.
  async register_fails() {
    const p = start({ KV_TEST_FAIL_REGISTER: '1' });
    const { code } = await withTimeout(p.exited, 5000, 'exit');
    assert.strictEqual(code, 0);
    assert.strictEqual(p.stdout, '');
    const l = logLines(p).find((x) => x['@message'] === 'protocol init');
    assert.ok(l && l.error === 'test registration refused', p.stderr);
    assert.deepStrictEqual(fs.readdirSync(p.dir), []);
  },

  // Automatic mutual TLS with the host's certificate; clients without it
  // are refused.
  async mtls() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvhs-cert-'));
    cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    const host = makeCert(dir, 'host');
    const p = start({ PLUGIN_CLIENT_CERT: host.cert.toString() });
    const f = await handshake(p);
    expectFields(f, 6);
    const pluginPem = pluginCertificate(f[5]);
    assert.ok(logLines(p).some((l) => l['@message'] === 'configuring server automatic mTLS'));
    assert.ok(!p.stderr.includes('PRIVATE KEY'), 'key material in the log');

    const anon = connect(`unix:${f[3]}`, grpc.credentials.createSsl(Buffer.from(pluginPem)), tlsOptions());
    await assert.rejects(unary(anon.health, 'Check', { service: 'plugin' }, 3000), (e) => e.code === grpc.status.UNAVAILABLE);
    anon.channel.close();

    const c = connect(`unix:${f[3]}`, grpc.credentials.createSsl(Buffer.from(pluginPem), host.key, host.cert), tlsOptions());
    await expectServing(c);
    await expectStdio(c, p);
    await shutdownAndExpectExit(c, p, f[3]);
  },

  // A client certificate the host did not announce is refused too.
  async bad_client_cert() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvhs-cert-'));
    cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    const host = makeCert(dir, 'host');
    const other = makeCert(dir, 'other');
    const p = start({ PLUGIN_CLIENT_CERT: host.cert.toString() });
    const f = await handshake(p);
    const pluginPem = pluginCertificate(f[5]);
    const bad = connect(`unix:${f[3]}`, grpc.credentials.createSsl(Buffer.from(pluginPem), other.key, other.cert), tlsOptions());
    await assert.rejects(unary(bad.health, 'Check', { service: 'plugin' }, 3000), (e) => e.code === grpc.status.UNAVAILABLE);
    const c = connect(`unix:${f[3]}`, grpc.credentials.createSsl(Buffer.from(pluginPem), host.key, host.cert), tlsOptions());
    await shutdownAndExpectExit(c, p, f[3]);
  },

  // A non-empty variable that is not true: seventh field, plain transport.
  async mux_false() {
    const p = start({ PLUGIN_MULTIPLEX_GRPC: 'false' });
    const f = await handshake(p);
    expectFields(f, 7);
    assert.strictEqual(f[5], '');
    assert.strictEqual(f[6], 'true');
    const c = connect(`unix:${f[3]}`);
    await expectServing(c);
    await shutdownAndExpectExit(c, p, f[3]);
  },

  // Multiplexed: gRPC over streams of one connection, pings, windows in
  // both directions (1 MiB each way), knocks answered on the broker stream.
  async mux() {
    const p = start({ PLUGIN_MULTIPLEX_GRPC: 'true' });
    const f = await handshake(p);
    expectFields(f, 7);
    assert.strictEqual(f[6], 'true');
    const { mux, target } = await muxProxy(f[3]);
    const c = connect(target);
    await expectServing(c);
    assert.ok(mux.acked.has(1), 'stream 1 not acknowledged');
    await withTimeout(mux.ping(4242), 2000, 'ping answer');

    const big = crypto.randomBytes(1024 * 1024).toString('base64');
    const back = await echo(c, big);
    assert.strictEqual(back.toString(), big);

    const broker = c.broker.StartStream();
    const answer = new Promise((res) => broker.once('data', res));
    broker.on('error', () => {});
    broker.write({ service_id: 7, knock: { knock: true, ack: false } });
    const a = await withTimeout(answer, 3000, 'knock answer');
    assert.strictEqual(a.service_id, 7);
    assert.ok(a.knock && a.knock.knock && a.knock.ack && a.knock.error.length > 0, JSON.stringify(a));

    await expectStdio(c, p);
    // A second connection to the socket is not served.
    const extra = connect(`unix:${f[3]}`);
    await assert.rejects(unary(extra.health, 'Check', { service: '' }, 1000));
    extra.channel.close();

    assert.deepStrictEqual(mux.errors, []);
    assert.strictEqual(mux.goAway, null);
    await shutdownAndExpectExit(c, p, f[3]);
  },

  // Multiplexed with TLS inside each stream.
  async mux_mtls() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvhs-cert-'));
    cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    const host = makeCert(dir, 'host');
    const p = start({ PLUGIN_CLIENT_CERT: host.cert.toString(), PLUGIN_MULTIPLEX_GRPC: 'true' });
    const f = await handshake(p);
    expectFields(f, 7);
    const pluginPem = pluginCertificate(f[5]);
    const { mux, target } = await muxProxy(f[3]);
    const c = connect(target, grpc.credentials.createSsl(Buffer.from(pluginPem), host.key, host.cert), tlsOptions());
    await expectServing(c);
    const big = crypto.randomBytes(512 * 1024).toString('base64');
    assert.strictEqual((await echo(c, big)).toString(), big);
    await expectStdio(c, p);
    assert.deepStrictEqual(mux.errors, []);
    await shutdownAndExpectExit(c, p, f[3]);
  },
};

async function main() {
  const run = scenarios[SCENARIO];
  if (!PLUGIN || !run) {
    console.error(`usage: node handshake_e2e.js <plugin> <${Object.keys(scenarios).join('|')}>`);
    process.exit(2);
  }
  let failed = false;
  try {
    await withTimeout(run(), 30000, `scenario ${SCENARIO}`);
  } catch (e) {
    failed = true;
    console.error(`FAIL ${SCENARIO}: ${e && e.stack ? e.stack : e}`);
  }
  for (const f of cleanups.reverse()) {
    try {
      f();
    } catch (_) {
      // best effort
    }
  }
  process.exit(failed ? 1 : 0);
}

main();
