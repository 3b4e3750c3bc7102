// Helpers for history sync scenarios: two installations of one identity with a contact.
import assert from 'node:assert/strict';
import { startApps } from './fixture.mjs';
import { enter, install, keysPinned, leave, pairUp, reopen, sendRequest, showsOffline, showsOnline } from './peers.mjs';
import { waitFor } from './signaling.mjs';

// Alice on two installations (data directories) of one identity, and her contact Bob:
//   const { env, d1, d2, b } = await twoDevicesAndContact(signaling);
// The first installation pairs with Bob; then, with it closed, the second one enters the same
// credentials (the same identity) and adds Bob too, who already holds Alice as a contact, so
// that both installations have pinned Bob's key. On return the second installation is closed
// (`reopen` starts it) and the first one runs, linked to Bob.
export async function twoDevicesAndContact(signaling) {
  const env = await startApps(2, { signalingUrl: signaling.url });
  try {
    let [d1, b] = env.apps;
    await enter(d1, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    await pairUp(d1, b, signaling);
    await keysPinned(d1, b);
    await leave(d1);
    await waitFor('Bob shows Alice offline', showsOffline(b, d1));

    const d2 = await install(env, signaling);
    await enter(d2, { username: 'alice', displayName: 'Alice', setup: true });
    assert.equal(d2.peerId, d1.peerId, 'the same credentials give the same identity');
    await sendRequest(d2, b);
    await waitFor('the second installation shows Bob online', showsOnline(d2, b), { timeoutMs: 45000 });
    await keysPinned(d2, b);
    await leave(d2);
    await waitFor('Bob shows Alice offline', showsOffline(b, d2));

    d1 = await reopen(env, d1, signaling);
    await waitFor('Bob shows Alice online', showsOnline(b, d1));
    await waitFor('the first installation shows Bob online', showsOnline(d1, b));
    return { env, d1, d2, b };
  } catch (e) {
    await env.stop();
    throw e;
  }
}
