'use strict';
// Starts a plugin executable the way the host does: the environment (plus
// the protocol version and socket directory), standard output read for the
// handshake line. Children still running are listed in `running`, so that a
// failed check can kill them.

const cp = require('child_process');
const readline = require('readline');

const running = new Set();

function startPlugin(exe, env, dir) {
  const child = cp.spawn(exe, [], {
    env: { ...process.env, ...env, PLUGIN_PROTOCOL_VERSIONS: '2', PLUGIN_UNIX_SOCKET_DIR: dir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  running.add(child);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    running.delete(child);
    resolve({ code, signal });
  }));
  const line = new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', resolve);
    child.on('exit', () => reject(new Error(`plugin exited before its handshake line; stderr:\n${stderr}`)));
  });
  return { child, line, exited, stderr: () => stderr };
}

module.exports = { running, startPlugin };
