#!/usr/bin/env node
// Runs a command beside busy loops, as on a user's loaded machine:
//   node tools/with-load.mjs [--loops N] -- COMMAND [ARGS...]
// N busy loops (default: one per core) spin in child processes while the command runs; they are
// stopped by PID when it ends, and the command's exit status is passed on. `--loops 0` runs the
// command alone.
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';

const argv = process.argv.slice(2);
const dash = argv.indexOf('--');
if (dash < 0 || dash === argv.length - 1) {
  console.error('usage: with-load.mjs [--loops N] -- COMMAND [ARGS...]');
  process.exit(2);
}
let loops = availableParallelism();
const opts = argv.slice(0, dash);
for (let i = 0; i < opts.length; i++) {
  if (opts[i] === '--loops' && /^\d+$/.test(opts[i + 1] ?? '')) loops = Number(opts[++i]);
  else {
    console.error(`with-load.mjs: unknown option ${opts[i]}`);
    process.exit(2);
  }
}

const spinners = Array.from({ length: loops }, () =>
  spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }),
);
console.log(`# with-load: ${loops} busy loop(s), pids ${spinners.map((s) => s.pid).join(' ') || '-'}`);

function stopSpinners() {
  for (const s of spinners) {
    try {
      process.kill(s.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
}

const [command, ...args] = argv.slice(dash + 1);
const child = spawn(command, args, { stdio: 'inherit' });
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    child.kill(signal);
  });
}
child.on('exit', (code, signal) => {
  stopSpinners();
  process.exit(code ?? (signal ? 1 : 0));
});
child.on('error', (err) => {
  stopSpinners();
  console.error(`with-load.mjs: ${err.message}`);
  process.exit(127);
});
