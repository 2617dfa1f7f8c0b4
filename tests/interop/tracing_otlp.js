'use strict';
// Checks the plugin's spans with an independent OTLP receiver: a
// @grpc/grpc-js TraceService on loopback that decodes the export requests
// with the protobuf decoder shipped by @opentelemetry/otlp-transformer. The
// real plugin executable is started the way the host does and called over
// its socket with host trace headers (W3C and Jaeger); after the host's
// Shutdown the flushed spans are checked: names, kinds, parent links,
// attributes, statuses, resource. Then tracing off (the host's trace id
// still in the log lines), a collector that refuses connections and one
// that accepts and never answers: calls still succeed and the plugin still
// exits.
//
//   node tracing_otlp.js <plugin executable>
//
// Needs KV_TEST_PG_HOST, KV_TEST_PG_PORT, KV_TEST_PG_USER,
// KV_TEST_PG_PASSWORD, KV_TEST_PG_DATABASE (a throwaway PostgreSQL).

const assert = require('assert');
const crypto = require('crypto');
const net = require('net');
const os = require('os');
const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const otlpRoot = require('@opentelemetry/otlp-transformer/build/src/generated/root');
const { running, startPlugin: start } = require('./plugin_process');

const PLUGIN = process.argv[2];
const PROTO_DIR = path.join(__dirname, 'proto');
const COOKIE = { korvane_plugin_type: 'datasource' };
const LOADER_OPTS = { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true };
const v2 = grpc.loadPackageDefinition(protoLoader.loadSync(path.join(PROTO_DIR, 'pluginv2.proto'), LOADER_OPTS))
  .pluginv2;

const collector = otlpRoot.opentelemetry.proto.collector.trace.v1;
const Request = collector.ExportTraceServiceRequest;
const Response = collector.ExportTraceServiceResponse;

// ---- the receiver ----

function startReceiver() {
  const received = [];
  const server = new grpc.Server();
  server.addService({
    Export: {
      path: '/opentelemetry.proto.collector.trace.v1.TraceService/Export',
      requestStream: false,
      responseStream: false,
      requestDeserialize: (b) => Request.decode(b),
      requestSerialize: (m) => Buffer.from(Request.encode(m).finish()),
      responseDeserialize: (b) => Response.decode(b),
      responseSerialize: (m) => Buffer.from(Response.encode(m).finish()),
    },
  }, {
    Export: (call, cb) => {
      received.push(call.request);
      cb(null, {});
    },
  });
  return new Promise((resolve, reject) => {
    server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
      if (err) return reject(err);
      resolve({ server, port, received });
    });
  });
}

// Spans of every request, each with its resource's attributes and its scope.
function flatten(requests) {
  const spans = [];
  for (const req of requests) {
    for (const rs of req.resourceSpans) {
      const resource = attrs(rs.resource.attributes);
      for (const ss of rs.scopeSpans) {
        for (const s of ss.spans) spans.push({ span: s, resource, scope: ss.scope.name });
      }
    }
  }
  return spans;
}

// An attribute list as {key: value}, ints as Numbers (with their kind kept).
function attrs(list) {
  const out = {};
  for (const kv of list || []) {
    const v = kv.value;
    if (v.stringValue !== undefined && v.stringValue !== null && v.value === 'stringValue') out[kv.key] = v.stringValue;
    else if (v.value === 'intValue') out[kv.key] = { int: Number(v.intValue) };
    else if (v.value === 'boolValue') out[kv.key] = v.boolValue;
    else if (v.value === 'doubleValue') out[kv.key] = { double: v.doubleValue };
    else out[kv.key] = v[v.value];
  }
  return out;
}

const hex = (b) => Buffer.from(b || []).toString('hex');

// ---- the plugin ----

function unary(client, method, request, md = {}) {
  const metadata = new grpc.Metadata();
  for (const [k, v] of Object.entries(md)) metadata.set(k, v);
  return new Promise((resolve) => client[method](request, metadata, (err, response) => resolve({ err, response })));
}

function pgEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: this test needs the throwaway PostgreSQL (scripts/pg-throwaway.sh)`);
  return v;
}

function pluginContext() {
  return {
    orgId: '3',
    pluginId: 'korvane-islemark-datasource',
    user: { login: 'ann', name: 'Ann', role: 'Admin' },
    dataSourceInstanceSettings: {
      id: '11',
      uid: 'pg-uid-11',
      name: 'pg-trace',
      url: `${pgEnv('KV_TEST_PG_HOST')}:${pgEnv('KV_TEST_PG_PORT')}`,
      user: pgEnv('KV_TEST_PG_USER'),
      jsonData: Buffer.from(JSON.stringify({ database: pgEnv('KV_TEST_PG_DATABASE'), sslmode: 'disable' })),
      decryptedSecureJsonData: { password: process.env.KV_TEST_PG_PASSWORD || '' },
      lastUpdatedMS: '1',
    },
  };
}

async function shutdown(plugin, target) {
  const controller = new grpc.Client(target, grpc.credentials.createInsecure());
  await new Promise((resolve) => controller.makeUnaryRequest('/plugin.GRPCController/Shutdown',
    () => Buffer.alloc(0), (b) => b, {}, () => resolve()));
  controller.close();
  return plugin.exited;
}

async function connect(plugin) {
  const fields = (await plugin.line).split('|');
  return `unix:${fields[3]}`;
}

// ---- scenario 1: spans of real calls ----

async function checkSpans(dir) {
  const rx = await startReceiver();
  const plugin = start(PLUGIN, {
    ...COOKIE,
    KV_INSTANCE_OTLP_ADDRESS: `127.0.0.1:${rx.port}`,
    KV_INSTANCE_OTLP_SAMPLER_TYPE: 'const',
    KV_INSTANCE_OTLP_SAMPLER_PARAM: '1',
    KV_INSTANCE_OTLP_PROPAGATION: 'w3c,jaeger',
  }, dir);
  const target = await connect(plugin);
  const creds = grpc.credentials.createInsecure();
  const data = new v2.Data(target, creds);
  const diagnostics = new v2.Diagnostics(target, creds);

  const t1 = crypto.randomBytes(16).toString('hex');
  const p1 = crypto.randomBytes(8).toString('hex');
  const json = (sql) => Buffer.from(JSON.stringify({ rawSql: sql, format: 'table' }));
  let r = await unary(data, 'QueryData', {
    pluginContext: pluginContext(),
    queries: [{ refId: 'A', json: json('SELECT 1 AS one') }, { refId: 'B', json: json('SELECT * FROM no_such_table') }],
  }, { traceparent: `00-${t1}-${p1}-01`, tracestate: 'kv=1', tenantid: 'tenant-42' });
  assert.ifError(r.err);
  assert.ok(r.response.responses.B.error, 'query B failed');

  // A 64-bit Jaeger trace id (left-padded) on a health check.
  const t2 = crypto.randomBytes(8).toString('hex');
  const p2 = crypto.randomBytes(8).toString('hex');
  r = await unary(diagnostics, 'CheckHealth', { pluginContext: pluginContext() }, { 'uber-trace-id': `${t2}:${p2}:0:1` });
  assert.ifError(r.err);

  // A host span that was not sampled: nothing of this trace is exported.
  const t3 = crypto.randomBytes(16).toString('hex');
  r = await unary(diagnostics, 'CheckHealth', { pluginContext: pluginContext() },
    { traceparent: `00-${t3}-${crypto.randomBytes(8).toString('hex')}-00` });
  assert.ifError(r.err);

  // No host span: the server span is a root.
  r = await unary(diagnostics, 'CheckHealth', { pluginContext: { orgId: '1', pluginId: 'root-call' } });
  assert.ifError(r.err);

  // A failed call: an error status on both spans.
  r = await unary(data, 'QueryData', { pluginContext: { orgId: '1', pluginId: 'failing-call' }, queries: [{ refId: 'A' }] });
  assert.ok(r.err, 'QueryData without data source settings fails');
  const failedCode = r.err.code;
  const failedMessage = r.err.details;

  const exit = await shutdown(plugin, target);
  assert.strictEqual(exit.code, 0, `exit after Shutdown: ${JSON.stringify(exit)}\n${plugin.stderr()}`);
  data.close();
  diagnostics.close();
  rx.server.forceShutdown();

  const spans = flatten(rx.received);
  const byTrace = (t) => spans.filter((x) => hex(x.span.traceId) === t);
  const named = (list, name) => {
    const found = list.filter((x) => x.span.name === name);
    assert.strictEqual(found.length, 1, `one span ${name}: ${list.map((x) => x.span.name)}`);
    return found[0];
  };

  // Every span: valid ids and times, flags with "is remote" known, the resource.
  assert.ok(spans.length >= 6, `spans received: ${spans.length}`);
  for (const { span, resource } of spans) {
    assert.strictEqual(span.traceId.length, 16);
    assert.strictEqual(span.spanId.length, 8);
    assert.ok(!span.parentSpanId || span.parentSpanId.length === 0 || span.parentSpanId.length === 8);
    const start = BigInt(span.startTimeUnixNano.toString());
    const end = BigInt(span.endTimeUnixNano.toString());
    assert.ok(start > 1600000000000000000n && start <= end, `times ${start} ${end}`);
    assert.strictEqual(span.flags & 0x1ff, 0x101, `flags ${span.flags.toString(16)} of ${span.name}`);
    assert.strictEqual(resource['service.name'], 'korvane-islemark-datasource');
    assert.strictEqual(typeof resource['service.version'], 'string');
    assert.strictEqual(resource['telemetry.sdk.language'], 'cpp');
    assert.ok(resource['telemetry.sdk.name'] && resource['telemetry.sdk.name'] !== 'opentelemetry');
    assert.ok(resource['process.runtime.name']);
  }

  // The data call: server span under the host's span, chain span under it.
  const trace1 = byTrace(t1);
  const server1 = named(trace1, 'pluginv2.Data/QueryData').span;
  assert.strictEqual(server1.kind, 2, 'SERVER');
  assert.strictEqual(hex(server1.parentSpanId), p1);
  assert.strictEqual(server1.flags, 0x301, 'sampled, remote parent');
  assert.strictEqual(server1.traceState, 'kv=1');
  const a1 = attrs(server1.attributes);
  assert.strictEqual(a1['rpc.system'], 'grpc');
  assert.strictEqual(a1['rpc.service'], 'pluginv2.Data');
  assert.strictEqual(a1['rpc.method'], 'QueryData');
  assert.deepStrictEqual(a1['rpc.grpc.status_code'], { int: 0 });
  assert.ok(!server1.status || !server1.status.code, 'server span status unset');

  const chain1 = named(trace1, 'sdk.queryData').span;
  assert.strictEqual(chain1.kind, 1, 'INTERNAL');
  assert.strictEqual(hex(chain1.parentSpanId), hex(server1.spanId));
  assert.strictEqual(chain1.flags, 0x101, 'sampled, local parent');
  const c1 = attrs(chain1.attributes);
  assert.strictEqual(c1.plugin_id, 'korvane-islemark-datasource');
  assert.deepStrictEqual(c1.org_id, { int: 3 });
  assert.strictEqual(c1.datasource_name, 'pg-trace');
  assert.strictEqual(c1.datasource_uid, 'pg-uid-11');
  assert.strictEqual(c1.user, 'Ann');
  assert.strictEqual(c1.tenant_id, 'tenant-42');
  // One query failed, the call itself did not: an error status of the
  // request, no error status of the span.
  assert.strictEqual(c1.request_status, 'error');
  assert.strictEqual(typeof c1.status_source, 'string');
  assert.ok(!chain1.status || !chain1.status.code, 'chain span status unset');
  assert.strictEqual(trace1.length, 2, `spans of the data call: ${trace1.map((x) => x.span.name)}`);

  // The log lines of the call carry the host's trace id.
  assert.ok(plugin.stderr().includes(`"traceId":"${t1}"`), `traceId in the call's log lines:\n${plugin.stderr()}`);

  // The Jaeger-propagated health check.
  const trace2 = byTrace('0000000000000000' + t2);
  const server2 = named(trace2, 'pluginv2.Diagnostics/CheckHealth').span;
  assert.strictEqual(hex(server2.parentSpanId), p2);
  assert.strictEqual(server2.flags, 0x301);
  const chain2 = named(trace2, 'sdk.checkHealth').span;
  assert.strictEqual(hex(chain2.parentSpanId), hex(server2.spanId));

  assert.strictEqual(byTrace(t3).length, 0, 'unsampled host trace exported nothing');

  // The root call: a server span without a parent, the chain span below it.
  const rootChain = spans.find((x) => x.span.name === 'sdk.checkHealth' && attrs(x.span.attributes).plugin_id === 'root-call');
  assert.ok(rootChain, 'chain span of the root call');
  const root = byTrace(hex(rootChain.span.traceId));
  const rootServer = named(root, 'pluginv2.Diagnostics/CheckHealth').span;
  assert.ok(!rootServer.parentSpanId || rootServer.parentSpanId.length === 0, 'root has no parent');
  assert.strictEqual(rootServer.flags, 0x101);
  assert.strictEqual(hex(rootChain.span.parentSpanId), hex(rootServer.spanId));

  const failedChain = spans.find((x) => x.span.name === 'sdk.queryData' &&
    attrs(x.span.attributes).plugin_id === 'failing-call').span;
  assert.strictEqual(failedChain.status.code, 2, 'ERROR');
  assert.ok(failedChain.status.message, 'error description');
  assert.strictEqual(attrs(failedChain.attributes).request_status, 'error');
  assert.deepStrictEqual(failedChain.events.map((e) => e.name), ['exception']);
  assert.strictEqual(attrs(failedChain.events[0].attributes)['exception.message'], failedChain.status.message);
  const failedServer = named(byTrace(hex(failedChain.traceId)), 'pluginv2.Data/QueryData').span;
  assert.deepStrictEqual(attrs(failedServer.attributes)['rpc.grpc.status_code'], { int: failedCode });
  assert.strictEqual(failedServer.status.code, 2, 'server span ERROR for a server-side code');
  assert.strictEqual(failedServer.status.message, failedMessage);
}

// ---- scenario 2: a collector that is down, one that hangs ----

async function checkBadCollector(dir, address, label) {
  const plugin = start(PLUGIN, { ...COOKIE, KV_INSTANCE_OTLP_ADDRESS: address, KV_INSTANCE_OTLP_SAMPLER_PARAM: '1' },
    dir);
  const target = await connect(plugin);
  const diagnostics = new v2.Diagnostics(target, grpc.credentials.createInsecure());
  for (let i = 0; i < 20; i++) {
    const r = await unary(diagnostics, 'CheckHealth', { pluginContext: { orgId: '1', pluginId: 'x' } });
    assert.ifError(r.err, `${label}: call ${i}`);
  }
  diagnostics.close();
  const exit = await shutdown(plugin, target);
  assert.strictEqual(exit.code, 0, `${label}: exit after Shutdown: ${JSON.stringify(exit)}\n${plugin.stderr()}`);
}

// ---- scenario 3: tracing off ----

// No collector configured: nothing is exported, but the host's trace id
// still reaches the call's log lines (W3C propagation stays on).
async function checkTracingOff(dir) {
  const plugin = start(PLUGIN, COOKIE, dir);
  const target = await connect(plugin);
  const diagnostics = new v2.Diagnostics(target, grpc.credentials.createInsecure());
  const t = crypto.randomBytes(16).toString('hex');
  const r = await unary(diagnostics, 'CheckHealth', { pluginContext: { orgId: '1', pluginId: 'x' } },
    { traceparent: `00-${t}-${crypto.randomBytes(8).toString('hex')}-01` });
  assert.ifError(r.err);
  diagnostics.close();
  const exit = await shutdown(plugin, target);
  assert.strictEqual(exit.code, 0, `tracing off: exit after Shutdown: ${JSON.stringify(exit)}`);
  assert.ok(plugin.stderr().includes(`"traceId":"${t}"`), `tracing off: traceId in the log lines:\n${plugin.stderr()}`);
  assert.ok(!plugin.stderr().includes('Tracing enabled'));
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-otlp-'));
  try {
    await checkSpans(dir);
    await checkTracingOff(dir);

    // A port nobody listens on.
    const closed = net.createServer();
    await new Promise((r) => closed.listen(0, '127.0.0.1', r));
    const deadPort = closed.address().port;
    await new Promise((r) => closed.close(r));
    await checkBadCollector(dir, `127.0.0.1:${deadPort}`, 'collector down');

    // Accepts connections and never answers.
    const sockets = [];
    const hang = net.createServer((s) => sockets.push(s));
    await new Promise((r) => hang.listen(0, '127.0.0.1', r));
    await checkBadCollector(dir, `127.0.0.1:${hang.address().port}`, 'collector hangs');
    for (const s of sockets) s.destroy();
    hang.close();
  } finally {
    for (const c of running) c.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => {
  console.log('tracing interop: ok');
  process.exit(0);
}, (err) => {
  console.error(err);
  for (const c of running) c.kill('SIGKILL');
  process.exit(1);
});
