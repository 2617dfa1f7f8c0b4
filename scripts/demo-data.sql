-- Sample data of the demo: three hosts reporting every five minutes over
-- one day (2026-01-01, UTC).
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS demo CASCADE;
CREATE SCHEMA demo;

CREATE TABLE demo.metrics (
  time   timestamptz NOT NULL,
  host   text        NOT NULL,
  cpu    float8,
  mem_mb int4
);

INSERT INTO demo.metrics
SELECT timestamptz '2026-01-01T00:00:00Z' + (step * interval '5 minutes'),
       host,
       round((base + 20 * sin(step / 24.0 + phase))::numeric, 2)::float8,
       (mem + step % 50)::int4
FROM generate_series(0, 287) AS step,
     (VALUES ('web-1', 40.0, 0.0, 2048),
             ('web-2', 35.0, 1.5, 2048),
             ('db-1',  60.0, 3.0, 8192)) AS hosts(host, base, phase, mem);

CREATE INDEX ON demo.metrics (time);
ANALYZE demo.metrics;
