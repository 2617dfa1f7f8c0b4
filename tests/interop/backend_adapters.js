'use strict';
// Calls every protocol service of the adapter test server with an
// independent client (@grpc/grpc-js with the test's own schema copy) and
// decodes the Arrow frames with apache-arrow.
//
//   node backend_adapters.js <adapter_test_server executable>
//
// Exits 0 when every check passed.

const assert = require('assert');
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const arrow = require(path.join(__dirname, 'node_modules', 'apache-arrow'));

const SERVER = process.argv[2];
const LOADER_OPTS = { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true };
const pkg = grpc.loadPackageDefinition(
  protoLoader.loadSync(path.join(__dirname, 'proto', 'pluginv2.proto'), LOADER_OPTS)).pluginv2;

function pluginContext(extra = {}) {
  return {
    orgId: '1',
    pluginId: 'korvane-islemark-datasource',
    dataSourceInstanceSettings: { id: '7', name: 'pg', jsonData: Buffer.from('{}'), lastUpdatedMS: '0' },
    korvaneConfig: {},
    ...extra,
  };
}

function unary(client, method, request) {
  return new Promise((resolve) => client[method](request, (err, response) => resolve({ err, response })));
}

function serverStream(client, method, request) {
  return new Promise((resolve) => {
    const messages = [];
    const call = client[method](request);
    call.on('data', (m) => messages.push(m));
    call.on('error', (err) => resolve({ err, messages }));
    call.on('end', () => resolve({ err: null, messages }));
  });
}

function startServer(socket) {
  return new Promise((resolve, reject) => {
    const child = cp.spawn(SERVER, [socket], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d.toString();
      if (out.includes('READY')) resolve(child);
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

async function checkQueryData(data) {
  const query = (refId) => ({ refId, json: Buffer.from('{}'), timeRange: { fromEpochMS: '0', toEpochMS: '1000' } });
  const { err, response } = await unary(data, 'QueryData', {
    pluginContext: pluginContext(),
    queries: [query('A'), query('fail')],
  });
  assert.ifError(err);
  const a = response.responses.A;
  assert.strictEqual(a.status, 200);
  assert.strictEqual(a.format, 'ARROW');
  assert.strictEqual(a.error, '');
  assert.strictEqual(a.jsonMeta.length, 0);
  assert.strictEqual(a.frames.length, 1);
  const table = arrow.tableFromIPC(a.frames[0]);
  assert.strictEqual(table.schema.metadata.get('name'), 'A');
  assert.strictEqual(table.schema.metadata.get('refId'), 'A');
  assert.deepStrictEqual(table.schema.fields.map((f) => f.name), ['time', 'n', 'v', 's']);
  assert.ok(table.schema.fields.every((f) => f.nullable));
  assert.strictEqual(table.numRows, 3);
  const n = table.getChild('n');
  assert.strictEqual(n.get(0), -5n);
  assert.strictEqual(n.get(1), null);
  assert.strictEqual(n.get(2), 9223372036854775807n);
  const v = table.getChild('v');
  assert.strictEqual(v.get(0), 1.5);
  assert.ok(Number.isNaN(v.get(2)));
  const s = table.getChild('s');
  assert.strictEqual(s.get(0), 'héllo');
  assert.strictEqual(s.get(1), null);
  assert.strictEqual(s.get(2), '');
  const time = table.getChild('time');
  assert.strictEqual(time.type.typeId, arrow.Type.Timestamp);
  assert.strictEqual(time.get(1), null);

  const fail = response.responses.fail;
  assert.strictEqual(fail.status, 400);
  assert.strictEqual(fail.error, 'relation "missing" does not exist');
  assert.strictEqual(fail.errorSource, 'downstream');
  assert.strictEqual(fail.frames.length, 0);

  // The JSON format: one JSON document per frame, format set on the response.
  const json = await unary(data, 'QueryData', { pluginContext: pluginContext(), queries: [query('J')], format: 'JSON' });
  assert.ifError(json.err);
  const j = json.response.responses.J;
  assert.strictEqual(j.format, 'JSON');
  const doc = JSON.parse(Buffer.from(j.frames[0]).toString('utf8'));
  assert.strictEqual(doc.schema.refId, 'J');
  assert.deepStrictEqual(doc.data.values[1], [-5, null, 9223372036854775807]);

  // A data source that cannot be built: the first query gets the error.
  const bad = await unary(data, 'QueryData', {
    pluginContext: pluginContext({ dataSourceInstanceSettings: { id: '8', jsonData: Buffer.from('bad') } }),
    queries: [query('X'), query('Y')],
  });
  assert.ifError(bad.err);
  assert.deepStrictEqual(Object.keys(bad.response.responses), ['X']);
  assert.strictEqual(bad.response.responses.X.error, 'invalid data source settings');
  assert.strictEqual(bad.response.responses.X.errorSource, 'downstream');
  assert.strictEqual(bad.response.responses.X.status, 500);

  // No data source settings: a failed call.
  const none = await unary(data, 'QueryData', { pluginContext: { pluginId: 'x' }, queries: [query('A')] });
  assert.ok(none.err);
  assert.strictEqual(none.err.code, grpc.status.UNKNOWN);
  assert.strictEqual(none.err.details, 'data source instance settings cannot be nil');

  // Chunked data reaches the instance, which has no handler for it.
  const chunked = await serverStream(data, 'QueryChunkedData', { pluginContext: pluginContext(), queries: [query('A')] });
  assert.ok(chunked.err);
  assert.strictEqual(chunked.err.code, grpc.status.UNIMPLEMENTED);
  assert.strictEqual(chunked.err.details, 'unimplemented');
}

async function checkDiagnostics(diag) {
  const health = await unary(diag, 'CheckHealth', { pluginContext: pluginContext() });
  assert.ifError(health.err);
  assert.strictEqual(health.response.status, 'OK');
  assert.strictEqual(health.response.message, 'Database Connection OK: pg');
  assert.strictEqual(Buffer.from(health.response.jsonDetails).toString(), '{"ok":true}');

  const broken = await unary(diag, 'CheckHealth', {
    pluginContext: pluginContext({ dataSourceInstanceSettings: { id: '9', jsonData: Buffer.from('bad') } }),
  });
  assert.ifError(broken.err);
  assert.strictEqual(broken.response.status, 'ERROR');
  assert.strictEqual(broken.response.message, 'invalid data source settings');

  const a = await unary(diag, 'CollectMetrics', { pluginContext: pluginContext() });
  const b = await unary(diag, 'CollectMetrics', {});
  assert.ifError(a.err);
  assert.ifError(b.err);
  const text = Buffer.from(a.response.metrics.prometheus).toString();
  assert.match(text, /# TYPE plugins_active_instances gauge/);
  assert.match(text, /# HELP plugins_datasource_instances_total The total number of data source instances created/);
  // One instance built (7); two builds failed (8, 9) and count as created.
  assert.match(text, /^plugins_active_instances 1$/m);
  assert.match(text, /^plugins_datasource_instances_total 3$/m);
  // Process figures (CPU time, heap) move between two collections.
  const stable = (t) => t.split('\n').filter((l) => !/^process_/.test(l)).join('\n');
  assert.strictEqual(stable(Buffer.from(b.response.metrics.prometheus).toString()), stable(text),
    'same text whatever the request');
}

async function checkResource(resource) {
  const { err, messages } = await serverStream(resource, 'CallResource', {
    pluginContext: pluginContext(), path: 'tables', method: 'POST', url: '/tables', body: Buffer.from('{"a":1}'),
    headers: { Accept: { values: ['text/plain'] } },
  });
  assert.ifError(err);
  assert.strictEqual(messages.length, 2);
  assert.strictEqual(messages[0].code, 200);
  assert.deepStrictEqual(messages[0].headers['Content-Type'].values, ['text/plain']);
  assert.strictEqual(Buffer.from(messages[0].body).toString(), 'path=tables');
  assert.strictEqual(Buffer.from(messages[1].body).toString(), 'body={"a":1}');
}

async function checkStream(stream) {
  const req = { pluginContext: pluginContext(), path: 'live', data: Buffer.from('{}') };
  for (const method of ['SubscribeStream', 'PublishStream']) {
    const { err } = await unary(stream, method, req);
    assert.ok(err, method);
    assert.strictEqual(err.code, grpc.status.UNIMPLEMENTED, method);
    assert.strictEqual(err.details, 'unimplemented', method);
  }
  const run = await serverStream(stream, 'RunStream', req);
  assert.ok(run.err);
  assert.strictEqual(run.err.code, grpc.status.UNIMPLEMENTED);
  assert.strictEqual(run.err.details, 'unimplemented');
  assert.strictEqual(run.messages.length, 0);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-adapters-'));
  const socket = path.join(dir, 'plugin.sock');
  const child = await startServer(socket);
  const target = `unix://${socket}`;
  const creds = grpc.credentials.createInsecure();
  const clients = {
    data: new pkg.Data(target, creds),
    diag: new pkg.Diagnostics(target, creds),
    resource: new pkg.Resource(target, creds),
    stream: new pkg.Stream(target, creds),
  };
  let failed = false;
  for (const [name, fn] of [
    ['QueryData', () => checkQueryData(clients.data)],
    ['Diagnostics', () => checkDiagnostics(clients.diag)],
    ['CallResource', () => checkResource(clients.resource)],
    ['Stream', () => checkStream(clients.stream)],
  ]) {
    try {
      await fn();
      console.log(`ok   ${name}`);
    } catch (e) {
      failed = true;
      console.log(`FAIL ${name}: ${e.stack}`);
    }
  }
  for (const c of Object.values(clients)) c.close();
  child.removeAllListeners('exit');
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.log(`FAIL ${e.stack}`);
  process.exit(1);
});
