#!/usr/bin/env bash
# The main job (KV_BUILD_DIR: build folder, default build/): installs what is needed, builds the plugin and the host
# emulator, starts a throwaway PostgreSQL with a small sample data set and
# shows the plugin answering through the real host handshake. Stops the
# database at the end; nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KV_BUILD_DIR:-$root/build}

# KV_DEMO_NO_BUILD=1 reuses what $build already holds.
if [ -z "${KV_DEMO_NO_BUILD:-}" ]; then
  echo "== installing dependencies"
  bash scripts/install-deps.sh
  echo "== building"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target korvane-islemark-datasource kv-hostemu -j "$(nproc)"
fi
plugin=$build/src/plugin/korvane-islemark-datasource
hostemu=$build/tools/hostemu/kv-hostemu

echo "== build information"
korvane_plugin_type=datasource "$plugin" -buildinfo

pgdir=$(mktemp -d /tmp/kv-demo-pg.XXXXXX)
rmdir "$pgdir"
cleanup() {
  echo "== stopping the database"
  bash "$root/scripts/pg-throwaway.sh" destroy "$pgdir" || true
}
trap cleanup EXIT

echo "== starting a throwaway PostgreSQL"
bash scripts/pg-throwaway.sh start "$pgdir"
# shellcheck disable=SC1091
. "$pgdir/env"
psql_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)/psql
PGPASSWORD=$KV_TEST_PG_PASSWORD "$psql_bin" -q -h "$KV_TEST_PG_HOST" -p "$KV_TEST_PG_PORT" \
  -U "$KV_TEST_PG_USER" -d "$KV_TEST_PG_DATABASE" -v ON_ERROR_STOP=1 -f scripts/demo-data.sql
echo "loaded demo.metrics: 3 hosts x 288 points (every 5 minutes on 2026-01-01)"

# The data source settings of the emulated host; the password travels in the
# environment only and is never printed.
export KV_HOSTEMU_URL=$KV_TEST_PG_HOST:$KV_TEST_PG_PORT
export KV_HOSTEMU_USER=$KV_TEST_PG_USER
export KV_HOSTEMU_DATABASE=$KV_TEST_PG_DATABASE
export KV_HOSTEMU_PASSWORD=$KV_TEST_PG_PASSWORD

echo "== the plugin, started and called the way the host does it"
"$hostemu" --plugin "$plugin" --max-rows 8 --plugin-log "$pgdir/plugin.log" \
  query --sql 'SELECT time, host, cpu FROM demo.metrics WHERE $__timeFilter(time) ORDER BY time' \
        --format time_series --from 2026-01-01T06:00:00Z --to 2026-01-01T08:00:00Z --interval 5m \
  query --sql 'SELECT host, count(*) AS points, min(cpu) AS min_cpu, max(cpu) AS max_cpu, max(mem_mb) AS max_mem_mb
               FROM demo.metrics GROUP BY host ORDER BY host' --format table \
  query --sql 'SELECT time, host, mem_mb FROM demo.metrics WHERE $__timeFilter(time) ORDER BY time' \
        --format multi --from 2026-01-01T12:00:00Z --to 2026-01-01T12:30:00Z --response json \
  query --sql 'SELECT * FROM demo.no_such_table' --format table \
  health \
  metrics --grep korvane_
echo "== the plugin's last log lines (JSON on its standard error)"
tail -n 3 "$pgdir/plugin.log"
