// The consoles of a scenario's apps and its signaling server's log, printed when a suite ends:
// always when the test file's variable (`CHAT_E2E_LOGS`, …) is set, and whenever a test of the file
// failed, so that a scenario that failed on a build machine can be read, not only rerun.
import { afterEach } from 'node:test';

let failed = false;
afterEach((t) => {
  if (!t.passed) failed = true;
});

// `apps`: the apps by the name to print them under; `signaling`: the server, if any.
export function printLogs(variable, apps, signaling) {
  if (!process.env[variable] && !failed) return;
  for (const [name, app] of Object.entries(apps)) if (app) console.log(`--- ${name}\n${app.logs?.join('\n')}`);
  if (signaling) console.log(`--- signaling\n${signaling.stderr}`);
}
