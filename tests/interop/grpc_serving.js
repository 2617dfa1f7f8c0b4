'use strict';
// Checks the serving layer from the outside: starts a test plugin the way the
// host does (cookie and socket directory in the environment, first stdout
// line), then calls every protocol service with @grpc/grpc-js using the
// test's own schema copies in ./proto. Also checks that the real executable's
// build-information options print and exit without opening a socket.
//
//   node grpc_serving.js <test plugin executable> <plugin executable>
//
// Exits 0 when everything passed; prints what failed otherwise.

const assert = require('assert');
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const protobuf = require('protobufjs');
const { running, startPlugin } = require('./plugin_process');
const descriptor = require('protobufjs/ext/descriptor');

const [TEST_PLUGIN, PLUGIN] = process.argv.slice(2);
const PROTO_DIR = path.join(__dirname, 'proto');
const COOKIE = { korvane_plugin_type: 'datasource' };
const LOADER_OPTS = { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true };

function load(file) {
  return grpc.loadPackageDefinition(protoLoader.loadSync(file, LOADER_OPTS));
}

// The reflection schema copy is written once and loaded under both package
// names.
function loadReflection(dir, pkg) {
  const text = fs.readFileSync(path.join(PROTO_DIR, 'reflection.proto'), 'utf8').replace('PACKAGE', `grpc.reflection.${pkg}`);
  const file = path.join(dir, `reflection_${pkg}.proto`);
  fs.writeFileSync(file, text);
  return load(file);
}

function unary(client, method, request, metadata = new grpc.Metadata()) {
  return new Promise((resolve) => {
    client[method](request, metadata, (err, response) => resolve({ err, response }));
  });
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

function reflect(client, request) {
  return new Promise((resolve, reject) => {
    const call = client.ServerReflectionInfo();
    call.on('data', (m) => {
      resolve(m);
      call.end();
    });
    call.on('error', reject);
    call.write(request);
  });
}

// A canonical picture of a namespace: every message with its fields (number,
// name, type, label, map key), every enumeration with its values, every
// service with its methods; nested types included. Map fields read back from
// a descriptor appear as repeated entry messages; both forms compare equal.
function typeName(t, fallback) {
  return t ? t.fullName.replace(/^\.pluginv2\./, '') : fallback;
}
function isMapEntry(t) {
  return t instanceof protobuf.Type && /Entry$/.test(t.name) && t.fieldsArray.length === 2 &&
    t.fields.key && t.fields.key.id === 1 && t.fields.value && t.fields.value.id === 2;
}
function shape(ns) {
  ns.resolveAll();
  const out = {};
  for (const obj of ns.nestedArray) {
    if (obj instanceof protobuf.Type) {
      if (isMapEntry(obj) && obj.parent instanceof protobuf.Type) continue;
      const fields = {};
      for (const f of obj.fieldsArray) {
        if (f.repeated && isMapEntry(f.resolvedType)) {
          const v = f.resolvedType.fields.value;
          fields[f.id] = { name: f.name, type: typeName(v.resolvedType, v.type), rule: '',
            key: f.resolvedType.fields.key.type };
        } else {
          fields[f.id] = { name: f.name, type: typeName(f.resolvedType, f.type), rule: f.repeated ? 'repeated' : '',
            key: f.map ? f.keyType : '' };
        }
      }
      out[obj.name] = { fields, nested: shape(obj) };
    } else if (obj instanceof protobuf.Enum) {
      out[obj.name] = { enum: { ...obj.values } };
    } else if (obj instanceof protobuf.Service) {
      const methods = {};
      for (const m of obj.methodsArray) {
        methods[m.name] = [typeName(m.resolvedRequestType, m.requestType), !!m.requestStream,
          typeName(m.resolvedResponseType, m.responseType), !!m.responseStream];
      }
      out[obj.name] = { methods };
    }
  }
  return out;
}

async function checkServing(dir) {
  const plugin = startPlugin(TEST_PLUGIN, COOKIE, dir);
  const fields = (await plugin.line).split('|');
  assert.strictEqual(fields.length, 6, `handshake line: ${fields.join('|')}`);
  assert.deepStrictEqual(fields.slice(0, 3), ['1', '2', 'unix']);
  assert.strictEqual(fields[4], 'grpc');
  const socket = fields[3];
  const target = `unix:${socket}`;
  const creds = grpc.credentials.createInsecure();

  const v2 = load(path.join(PROTO_DIR, 'pluginv2.proto')).pluginv2;
  const diagnostics = new v2.Diagnostics(target, creds);
  const data = new v2.Data(target, creds);
  const stream = new v2.Stream(target, creds);
  const resource = new v2.Resource(target, creds);
  const admission = new v2.AdmissionControl(target, creds);
  const conversion = new v2.ResourceConversion(target, creds);

  // A handler that throws fails the call with Unknown; the next call works.
  let r = await unary(diagnostics, 'CheckHealth', { pluginContext: { pluginId: 'panic' } });
  assert.strictEqual(r.err && r.err.code, grpc.status.UNKNOWN, 'CheckHealth panic code');
  assert.strictEqual(r.err.details, 'panic triggered: boom');
  r = await unary(diagnostics, 'CheckHealth', { pluginContext: { pluginId: 'x' } });
  assert.ifError(r.err);
  assert.strictEqual(r.response.status, 'OK');
  assert.strictEqual(r.response.message, 'fine');

  r = await unary(data, 'QueryData', { queries: [{ refId: 'panic' }] });
  assert.strictEqual(r.err && r.err.code, grpc.status.UNKNOWN);
  assert.strictEqual(r.err.details, 'panic triggered: boom');
  r = await unary(data, 'QueryData', { queries: [{ refId: 'A' }], format: 'JSON' });
  assert.ifError(r.err);
  assert.deepStrictEqual(Object.keys(r.response.responses), ['A']);
  assert.strictEqual(r.response.responses.A.format, 'JSON');

  // A downstream failure carries a google.rpc.Status with the source.
  r = await unary(data, 'QueryData', { queries: [{ refId: 'downstream' }] });
  assert.strictEqual(r.err && r.err.code, grpc.status.UNKNOWN);
  assert.strictEqual(r.err.details, 'db gone');
  const blob = r.err.metadata.get('grpc-status-details-bin')[0];
  assert.ok(Buffer.isBuffer(blob), 'grpc-status-details-bin present');
  const rpc = new protobuf.Root().loadSync(path.join(PROTO_DIR, 'rpc_status.proto'), { keepCase: true });
  const status = rpc.lookupType('google.rpc.Status').decode(blob);
  assert.strictEqual(status.code, 2);
  assert.strictEqual(status.message, 'db gone');
  assert.strictEqual(status.details.length, 1);
  assert.strictEqual(status.details[0].type_url, 'type.googleapis.com/google.rpc.ErrorInfo');
  const info = rpc.lookupType('google.rpc.ErrorInfo').decode(status.details[0].value);
  assert.strictEqual(info.reason, '');
  assert.strictEqual(info.domain, '');
  assert.deepStrictEqual({ ...info.metadata }, { errorSource: 'downstream' });

  // Stream calls reach the handler; a method without one is Unimplemented.
  let s = await serverStream(stream, 'RunStream', { path: 'p' });
  assert.ifError(s.err);
  assert.deepStrictEqual(s.messages.map((m) => m.data.toString()), ['p0', 'p1']);
  r = await unary(stream, 'SubscribeStream', { path: 'sub' });
  assert.ifError(r.err);
  assert.strictEqual(r.response.data.toString(), 'sub');
  r = await unary(stream, 'PublishStream', {});
  assert.strictEqual(r.err && r.err.code, grpc.status.UNIMPLEMENTED);
  s = await serverStream(resource, 'CallResource', { path: 'tables' });
  assert.ifError(s.err);
  assert.strictEqual(s.messages.length, 1);
  assert.strictEqual(s.messages[0].code, 200);
  assert.strictEqual(s.messages[0].body.toString(), 'tables');

  // Services that are not registered.
  r = await unary(admission, 'ValidateAdmission', {});
  assert.strictEqual(r.err && r.err.code, grpc.status.UNIMPLEMENTED, 'AdmissionControl');
  r = await unary(conversion, 'ConvertObjects', {});
  assert.strictEqual(r.err && r.err.code, grpc.status.UNIMPLEMENTED, 'ResourceConversion');

  // Reflection, both versions, lists the services.
  for (const pkg of ['v1', 'v1alpha']) {
    const refl = loadReflection(dir, pkg).grpc.reflection[pkg];
    const client = new refl.ServerReflection(target, creds);
    const answer = await reflect(client, { list_services: '' });
    const names = answer.list_services_response.service.map((x) => x.name);
    for (const want of ['pluginv2.Diagnostics', 'pluginv2.Data', 'pluginv2.Stream', 'pluginv2.Resource',
      'grpc.reflection.v1.ServerReflection', 'grpc.reflection.v1alpha.ServerReflection',
      'plugin.GRPCController']) {
      assert.ok(names.includes(want), `reflection ${pkg} lists ${want}: ${names}`);
    }
    assert.ok(!names.includes('pluginv2.AdmissionControl'), `reflection ${pkg}: no AdmissionControl`);
    const file = await reflect(client, { file_containing_symbol: 'pluginv2.Data' });
    assert.strictEqual(file.file_descriptor_response.file_descriptor_proto.length, 1, `reflection ${pkg} file`);
    // The schema the plugin serves is the one this test was written from.
    const served = protobuf.Root.fromDescriptor(descriptor.FileDescriptorSet.create({
      file: [descriptor.FileDescriptorProto.decode(file.file_descriptor_response.file_descriptor_proto[0])],
    })).lookup('pluginv2');
    const copy = new protobuf.Root().loadSync(path.join(PROTO_DIR, 'pluginv2.proto'), { keepCase: true })
      .lookup('pluginv2');
    assert.deepStrictEqual(shape(served), shape(copy), `reflection ${pkg}: served schema differs from the copy`);
    client.close();
  }

  // The server metrics count the calls above, with their codes.
  r = await unary(diagnostics, 'CollectMetrics', {});
  assert.ifError(r.err);
  const text = r.response.metrics.prometheus.toString();
  const series = (name, labels) => {
    const lines = text.split('\n').filter((l) => l.startsWith(name + '{') &&
      Object.entries(labels).every(([k, v]) => l.includes(`${k}="${v}"`)));
    return lines.length === 1 ? Number(lines[0].split(' ').pop()) : NaN;
  };
  const health = { grpc_method: 'CheckHealth', grpc_service: 'pluginv2.Diagnostics', grpc_type: 'unary' };
  assert.strictEqual(series('grpc_server_handled_total', { ...health, grpc_code: 'Unknown' }), 1, text);
  assert.strictEqual(series('grpc_server_handled_total', { ...health, grpc_code: 'OK' }), 1, text);
  assert.strictEqual(series('grpc_server_started_total', health), 2, text);
  assert.strictEqual(series('grpc_server_handled_total',
    { grpc_method: 'PublishStream', grpc_code: 'Unimplemented' }), 1, text);
  assert.strictEqual(series('grpc_server_msg_sent_total',
    { grpc_method: 'RunStream', grpc_type: 'server_stream' }), 2, text);
  assert.strictEqual(series('grpc_server_handling_seconds_bucket', { ...health, le: '10' }), 2, text);
  assert.strictEqual(series('grpc_server_handling_seconds_bucket', { ...health, le: '+Inf' }), 2, text);

  // The host's Shutdown ends the process with status 0 and removes the socket.
  assert.ok(fs.existsSync(socket), 'socket exists while serving');
  const controller = new grpc.Client(target, creds);
  await new Promise((resolve) => controller.makeUnaryRequest('/plugin.GRPCController/Shutdown',
    () => Buffer.alloc(0), (b) => b, {}, () => resolve()));
  const exit = await plugin.exited;
  assert.strictEqual(exit.code, 0, `exit after Shutdown: ${JSON.stringify(exit)}\n${plugin.stderr()}`);
  assert.ok(!fs.existsSync(socket), 'socket removed after Shutdown');
  for (const c of [diagnostics, data, stream, resource, admission, conversion, controller]) c.close();
}

function checkCommandLine(dir) {
  const run = (args) => cp.spawnSync(PLUGIN, args, {
    env: { ...process.env, ...COOKIE, PLUGIN_PROTOCOL_VERSIONS: '2', PLUGIN_UNIX_SOCKET_DIR: dir },
    encoding: 'utf8', timeout: 20000,
  });
  const before = fs.readdirSync(dir);

  let r = run(['-buildinfo']);
  assert.strictEqual(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n');
  assert.deepStrictEqual(lines.slice(1), [''], 'one line');
  const info = JSON.parse(lines[0]);
  assert.deepStrictEqual(Object.keys(info), ['time', 'pluginID', 'version']);
  assert.strictEqual(info.pluginID, 'korvane-islemark-datasource');
  assert.ok(Number.isInteger(info.time) && info.time > 1.6e12, 'time in milliseconds');

  r = run(['-version']);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout, info.version + '\n');
  r = run(['-version', '-buildinfo']);
  assert.strictEqual(r.stdout, info.version + '\n');
  // The options are handled before the cookie is looked at.
  const noCookie = { ...process.env, PLUGIN_UNIX_SOCKET_DIR: dir };
  delete noCookie.korvane_plugin_type;
  r = cp.spawnSync(PLUGIN, ['-version'], { env: noCookie, encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout, info.version + '\n');

  r = run(['-nope']);
  assert.strictEqual(r.status, 2);
  assert.strictEqual(r.stdout, '');
  assert.ok(r.stderr.startsWith('flag provided but not defined: -nope\nUsage of '), r.stderr);
  r = run(['-h']);
  assert.strictEqual(r.status, 0);
  assert.ok(r.stderr.includes('  -buildinfo\n    \tprint build info and exit\n'), r.stderr);

  assert.deepStrictEqual(fs.readdirSync(dir), before, 'no socket or file created');
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-grpc-'));
  try {
    checkCommandLine(dir);
    await checkServing(dir);
    console.log('grpc serving: all checks passed');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  for (const child of running) child.kill('SIGKILL');
  process.exit(1);
});
