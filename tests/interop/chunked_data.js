'use strict';
// Chunked answers of the real plugin against a real PostgreSQL, checked from
// the outside: starts the plugin the way the host does, asks the same
// queries through QueryData and QueryChunkedData with @grpc/grpc-js (our own
// schema copy in ./proto), decodes every chunk with the apache-arrow reader
// (or as JSON) and checks that each frame's chunks put together equal the
// QueryData frame, that chunks stay within the row bound, that errors come
// for their refId as QueryData reports them, and that a cancelled stream
// stops its statement on the server.
//
//   node chunked_data.js <plugin executable>
//
// Needs KV_TEST_PG_HOST, KV_TEST_PG_PORT, KV_TEST_PG_USER,
// KV_TEST_PG_PASSWORD and KV_TEST_PG_DATABASE; exits 77 (skipped) without
// them. Exits 0 when everything passed.

const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { running, startPlugin } = require('./plugin_process');
const { describeBytes } = require('./arrow_decode');

const [PLUGIN] = process.argv.slice(2);
const env = process.env;
// Small chunks, so that a few thousand rows make several of them.
const CHUNK_ROWS = 700;
const LOADER_OPTS = { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true };
const v2 = grpc.loadPackageDefinition(
  protoLoader.loadSync(path.join(__dirname, 'proto', 'pluginv2.proto'), LOADER_OPTS),
).pluginv2;

function pluginContext() {
  return {
    orgId: 1,
    pluginId: 'korvane-islemark-datasource',
    dataSourceInstanceSettings: {
      id: 1,
      uid: 'chunked',
      name: 'chunked',
      url: `${env.KV_TEST_PG_HOST}:${env.KV_TEST_PG_PORT}`,
      user: env.KV_TEST_PG_USER,
      jsonData: Buffer.from(JSON.stringify({ database: env.KV_TEST_PG_DATABASE })),
      decryptedSecureJsonData: { password: env.KV_TEST_PG_PASSWORD },
      lastUpdatedMS: 1,
    },
  };
}

function query(refId, rawSql, format) {
  return {
    refId,
    maxDataPoints: 100,
    intervalMS: 1000,
    timeRange: { fromEpochMS: 1767225600000, toEpochMS: 1767229200000 },
    json: Buffer.from(JSON.stringify({ rawSql, format })),
  };
}

function queryData(client, queries, format) {
  return new Promise((resolve, reject) => {
    client.QueryData({ pluginContext: pluginContext(), queries, format }, { deadline: Date.now() + 30000 }, (e, r) =>
      e ? reject(e) : resolve(r),
    );
  });
}

// Every message of one QueryChunkedData call; `onData` may cancel it.
function queryChunked(client, queries, format, onData) {
  return new Promise((resolve) => {
    const messages = [];
    const call = client.QueryChunkedData({ pluginContext: pluginContext(), queries, format });
    call.on('data', (m) => {
      messages.push(m);
      if (onData) onData(m, call);
    });
    call.on('error', (err) => resolve({ err, messages }));
    call.on('end', () => resolve({ err: null, messages }));
  });
}

// The frames of one refId: frame id -> list of chunk messages, in order.
function framesOf(messages, refId) {
  const out = new Map();
  for (const m of messages) {
    if (m.refId !== refId || m.frameId === '') continue;
    if (!out.has(m.frameId)) out.set(m.frameId, []);
    out.get(m.frameId).push(m);
  }
  return out;
}

// Decoded Arrow chunks as one frame: the first chunk's schema, every chunk's
// values; each chunk must repeat that schema and keep to the row bound.
function joinArrow(chunks) {
  const parts = chunks.map((m) => describeBytes(m.frame));
  const first = parts[0];
  const joined = { ...first, fields: first.fields.map((f) => ({ ...f, values: [], nullCount: 0 })), numRows: 0 };
  for (const p of parts) {
    assert.ok(p.numRows <= CHUNK_ROWS, `chunk of ${p.numRows} rows`);
    assert.deepStrictEqual(p.schemaMetadata, first.schemaMetadata, 'every chunk carries the frame metadata');
    assert.deepStrictEqual(
      p.fields.map((f) => [f.name, f.type, f.nullable, f.metadata]),
      first.fields.map((f) => [f.name, f.type, f.nullable, f.metadata]),
    );
    p.fields.forEach((f, i) => {
      joined.fields[i].values.push(...f.values);
      joined.fields[i].nullCount += f.nullCount;
    });
    joined.numRows += p.numRows;
  }
  joined.tableNumRows = joined.numRows;
  joined.numRecordBatches = first.numRecordBatches;
  return { joined, chunks: parts.length };
}

function expectSameFrame(got, want, what) {
  assert.deepStrictEqual(got.schemaMetadata, want.schemaMetadata, `${what}: frame metadata`);
  assert.deepStrictEqual(
    got.fields.map((f) => [f.name, f.type, f.nullable, f.metadata]),
    want.fields.map((f) => [f.name, f.type, f.nullable, f.metadata]),
    `${what}: fields`,
  );
  assert.strictEqual(got.numRows, want.numRows, `${what}: rows`);
  got.fields.forEach((f, i) => {
    assert.deepStrictEqual(f.values, want.fields[i].values, `${what}: values of ${f.name}`);
    assert.strictEqual(f.nullCount, want.fields[i].nullCount, `${what}: NULLs of ${f.name}`);
  });
}

const TYPES_SQL =
  "SELECT g AS id, g::int4 AS i4, 'row ' || g || ' ä\"' AS t, " +
  'CASE WHEN g % 5 = 0 THEN NULL ELSE g * 0.25 END::float8 AS f, (g % 2 = 0) AS b, ' +
  "CASE WHEN g % 7 = 0 THEN NULL ELSE timestamptz '2026-01-01T00:00:00Z' + g * interval '1 second' END AS ts, " +
  'NULLIF(g % 3, 0)::numeric AS n FROM generate_series(1, 3000) g';
const LONG_SQL =
  "SELECT timestamptz '2026-01-01T00:00:00Z' + (g / 2) * interval '1 minute' AS time, " +
  "CASE WHEN g % 2 = 0 THEN 'web' ELSE 'db' END AS host, g * 1.5 AS value FROM generate_series(0, 3999) g ORDER BY 1";

async function checkArrowAnswers(client) {
  const queries = [
    query('types', TYPES_SQL, 1),
    query('empty', "SELECT 1::int4 AS x, 'a'::text AS y WHERE false", 1),
    query('multi', 'SELECT g AS v FROM generate_series(1, 1000) g; SELECT g AS v FROM generate_series(1001, 1500) g', 1),
    query('bad', 'SELECT * FROM no_such_table_for_chunks', 1),
    query('series', LONG_SQL, 0),
  ];
  const whole = await queryData(client, queries, 'ARROW');
  const { err, messages } = await queryChunked(client, queries, 'ARROW');
  assert.ifError(err);
  for (const m of messages) assert.strictEqual(m.format, 'ARROW');

  const want = (ref) => describeBytes(whole.responses[ref].frames[0]);

  // Several types with NULLs, in several chunks.
  let frames = framesOf(messages, 'types');
  assert.deepStrictEqual([...frames.keys()], ['0']);
  let { joined, chunks } = joinArrow(frames.get('0'));
  assert.ok(chunks >= 5, `3000 rows in ${chunks} chunks`);
  expectSameFrame(joined, want('types'), 'types');

  // An empty result is one chunk with the columns.
  frames = framesOf(messages, 'empty');
  ({ joined, chunks } = joinArrow(frames.get('0')));
  assert.strictEqual(chunks, 1);
  expectSameFrame(joined, want('empty'), 'empty');

  // Each statement's rows are a frame of their own; together they are the
  // one frame of QueryData.
  frames = framesOf(messages, 'multi');
  assert.deepStrictEqual([...frames.keys()], ['0', '1']);
  const first = joinArrow(frames.get('0')).joined;
  const second = joinArrow(frames.get('1')).joined;
  assert.strictEqual(first.numRows, 1000);
  assert.strictEqual(second.numRows, 500);
  first.fields[0].values.push(...second.fields[0].values);
  first.numRows += second.numRows;
  expectSameFrame(first, want('multi'), 'multi');

  // The failing query: its error as QueryData reports it, the others unhurt.
  const errors = messages.filter((m) => m.error !== '');
  assert.deepStrictEqual(errors.map((m) => m.refId), ['bad']);
  const bad = whole.responses.bad;
  assert.ok(bad.error.includes('no_such_table_for_chunks'), bad.error);
  assert.strictEqual(errors[0].error, bad.error);
  assert.strictEqual(errors[0].status, bad.status);
  assert.strictEqual(errors[0].errorSource, bad.errorSource);

  // A long time series is reshaped whole, then sent in chunks of rows.
  frames = framesOf(messages, 'series');
  assert.strictEqual(frames.size, whole.responses.series.frames.length);
  ({ joined, chunks } = joinArrow(frames.get('0')));
  assert.ok(chunks >= 2, `series in ${chunks} chunks`);
  expectSameFrame(joined, want('series'), 'series');
}

async function checkJSONAnswer(client) {
  const sql =
    "SELECT g AS id, 'r' || g AS t, CASE WHEN g % 4 = 0 THEN NULL ELSE g / 8.0 END::float8 AS f " +
    'FROM generate_series(1, 2000) g';
  const whole = await queryData(client, [query('J', sql, 1)], 'JSON');
  const { err, messages } = await queryChunked(client, [query('J', sql, 1)], 'JSON');
  assert.ifError(err);
  const chunks = framesOf(messages, 'J').get('0').map((m) => JSON.parse(Buffer.from(m.frame).toString('utf8')));
  assert.ok(chunks.length >= 3, `${chunks.length} JSON chunks`);
  const want = JSON.parse(Buffer.from(whole.responses.J.frames[0]).toString('utf8'));
  // The schema comes once, with the first chunk; later ones carry data only.
  assert.deepStrictEqual(chunks[0].schema, want.schema);
  const values = want.schema.fields.map(() => []);
  chunks.forEach((c, i) => {
    if (i > 0) assert.deepStrictEqual(Object.keys(c), ['data']);
    assert.deepStrictEqual(Object.keys(c.data), ['values']);
    assert.ok(c.data.values[0].length <= CHUNK_ROWS);
    c.data.values.forEach((col, j) => values[j].push(...col));
  });
  assert.deepStrictEqual(values, want.data.values);
}

// A stream the host cancels after its first chunk: the statement stops on
// the server and the plugin's connection is free again.
async function checkCancel(client) {
  const marker = 'kv-chunked-cancel';
  // A set-returning function in FROM makes all its rows before the first
  // leaves; a join of two small ones streams its billion rows at once.
  const sql =
    "SELECT a * 100000 + b AS g, repeat('x', 200) AS pad " +
    `FROM generate_series(1, 10000) a, generate_series(1, 100000) b /* ${marker} */`;
  const started = Date.now();
  const { err, messages } = await queryChunked(client, [query('C', sql, 1)], 'ARROW', (m, call) => call.cancel());
  assert.ok(err && err.code === grpc.status.CANCELLED, `cancelled call: ${err}`);
  assert.ok(messages.length >= 1 && messages[0].frame.length > 0, 'the first chunk came before the query ended');
  // The marker is split in the check's own text, so it does not find itself.
  const [head, tail] = [marker.slice(0, 5), marker.slice(5)];
  const check =
    `SELECT count(*)::int8 AS n FROM pg_stat_activity WHERE query LIKE '%' || '${head}' || '${tail}' || '%' ` +
    "AND state <> 'idle' AND pid <> pg_backend_pid()";
  let active = null;
  for (const end = Date.now() + 10000; Date.now() < end; ) {
    const r = await queryData(client, [query('N', check, 1)], 'ARROW');
    assert.strictEqual(r.responses.N.error, '');
    active = describeBytes(r.responses.N.frames[0]).fields[0].values[0];
    if (String(active) === '0') break;
    await new Promise((res) => setTimeout(res, 50));
  }
  assert.strictEqual(String(active), '0', 'the cancelled statement still runs on the server');
  console.log(`cancel: statement gone ${Date.now() - started} ms after the call started`);
}

async function main() {
  if (!env.KV_TEST_PG_HOST) {
    console.log('KV_TEST_PG_HOST is not set');
    process.exit(77);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-chunked-'));
  const plugin = startPlugin(PLUGIN, { korvane_plugin_type: 'datasource', KV_SQL_CHUNK_ROWS: String(CHUNK_ROWS) }, dir);
  try {
    const fields = (await plugin.line).split('|');
    const client = new v2.Data(`unix:${fields[3]}`, grpc.credentials.createInsecure(), {
      'grpc.max_receive_message_length': 64 << 20,
    });
    await checkArrowAnswers(client);
    await checkJSONAnswer(client);
    await checkCancel(client);
    client.close();
  } finally {
    plugin.child.kill('SIGKILL');
    await plugin.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('chunked data: all checks passed');
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  for (const child of running) child.kill('SIGKILL');
  process.exit(1);
});
