// Decodes Arrow IPC files with an independent reader and prints, for each
// file given on the command line, a JSON description of what it found:
// schema and field metadata, types, nullable flags, batch count and every
// value. Values that JSON cannot carry are turned into texts: 64-bit integers
// and timestamps as decimal strings, NaN/Infinity as "NaN"/"Inf"/"-Inf",
// binary values as lower-case hex.
'use strict';

const fs = require('fs');
const path = require('path');
const arrow = require(path.join(__dirname, 'node_modules', 'apache-arrow'));

function mapToObject(m) {
  const o = {};
  if (m) for (const [k, v] of m) o[k] = v;
  return o;
}

function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');
}

function encodeValue(type, v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') {
    if (Number.isNaN(v)) return 'NaN';
    if (v === Infinity) return 'Inf';
    if (v === -Infinity) return '-Inf';
    return v;
  }
  if (v instanceof Uint8Array) return hex(v);
  return v;
}

function describeColumn(field, vector) {
  const out = [];
  if (!vector) return out;
  const isTimestamp = field.type.typeId === arrow.Type.Timestamp;
  // Timestamps read through get() come back as lossy milliseconds; read the
  // stored int64 nanoseconds instead.
  const raw = isTimestamp ? vector.toArray() : null;
  for (let i = 0; i < vector.length; i++) {
    if (!vector.isValid(i)) {
      out.push(null);
    } else if (isTimestamp) {
      out.push(raw[i].toString());
    } else {
      out.push(encodeValue(field.type, vector.get(i)));
    }
  }
  return out;
}

function describe(file) {
  return describeBytes(fs.readFileSync(file));
}

function describeBytes(bytes) {
  // The file reader's own schema and batches: a Table would merge columns
  // whose names repeat.
  const reader = arrow.RecordBatchFileReader.from(bytes);
  reader.open();
  const schema = reader.schema;
  const numRecordBatches = reader.numRecordBatches;
  const batches = [];
  for (let b = 0; b < numRecordBatches; b++) batches.push(reader.readRecordBatch(b));
  const numRows = batches.reduce((n, b) => n + b.numRows, 0);
  const fields = schema.fields.map((f, i) => {
    let values = [];
    let nullCount = 0;
    for (const b of batches) {
      const col = b.getChildAt(i);
      values = values.concat(describeColumn(f, col));
      nullCount += col ? col.nullCount : 0;
    }
    return {
      name: f.name,
      type: String(f.type),
      typeId: f.type.typeId,
      bitWidth: f.type.bitWidth === undefined ? null : f.type.bitWidth,
      isSigned: f.type.isSigned === undefined ? null : f.type.isSigned,
      precision: f.type.precision === undefined ? null : f.type.precision,
      unit: f.type.unit === undefined ? null : f.type.unit,
      timezone: f.type.timezone === undefined ? null : f.type.timezone,
      nullable: f.nullable,
      metadata: mapToObject(f.metadata),
      nullCount,
      values,
    };
  });
  // The table reader must accept the file too.
  const table = arrow.tableFromIPC(bytes);
  return {
    schemaMetadata: mapToObject(schema.metadata),
    numRows,
    tableNumRows: table.numRows,
    numRecordBatches,
    numDictionaries: reader.numDictionaries,
    fields,
  };
}

module.exports = { describeBytes };

if (require.main === module) {
  const results = [];
  for (const file of process.argv.slice(2)) {
    try {
      results.push(describe(file));
    } catch (e) {
      results.push({ error: String(e && e.stack ? e.stack : e) });
    }
  }
  process.stdout.write(JSON.stringify(results));
}
