// Two signaling instances sharing one redis-server, with Alice's app on the first and Bob's on
// the second, both set up. Their pages use the loopback addresses of the servers they learn of.
import { startRedis } from './engines.mjs';
import { startApps } from './fixture.mjs';
import { enter, install } from './peers.mjs';
import { startSignaling } from './signaling.mjs';

export const LOOPBACK_SERVERS = () => localStorage.setItem('lumafern:test:loopback-servers', '1');

// Fills `parts` ({redis, one, two, env, a, b}) as each part starts, so that a set-up that fails
// halfway still leaves the caller what to stop.
export async function startTwoInstances(parts) {
  parts.redis = await startRedis();
  const args = (id) => ['--redis', parts.redis.url, '--instance-id', id, '--presence-ttl-ms', '3000'];
  parts.one = await startSignaling({ args: args('one') });
  parts.two = await startSignaling({ args: args('two') });
  parts.env = await startApps(1, { signalingUrl: parts.one.url });
  parts.a = parts.env.apps[0];
  await parts.a.context.addInitScript(LOOPBACK_SERVERS);
  parts.b = await install(parts.env, parts.two, [LOOPBACK_SERVERS]);
  await enter(parts.a, { username: 'alice', displayName: 'Alice', setup: true });
  await enter(parts.b, { username: 'bob', displayName: 'Bob', setup: true });
  return parts;
}
