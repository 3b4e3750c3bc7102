// Two apps and a real signaling server on loopback: contact requests, the data channel, key
// exchange and pinning, presence across restarts of an app and of the server, and a peer that
// misbehaves on the channel. Every process is stopped by PID; every wait has a bound.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startApps } from '../lib/fixture.mjs';
import { call, contactRow, enter, health, RECORD_CHANNELS, reopen, respond, sendRequest, sidebar } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

async function safetyNumberOf(app, peer) {
  // Choosing the contact opens the conversation; its header's avatar opens the peer's panel.
  await sidebar(app).locator('.peer-row', { hasText: peer.name }).click();
  await app.page.getByRole('button', { name: `Peer info for ${peer.name}` }).click();
  await app.page.getByRole('button', { name: 'Verify Safety Number' }).click();
  const digits = app.page.getByLabel('safety number', { exact: true });
  await waitFor('safety number', async () => /\d/.test((await digits.textContent()) ?? ''), { timeoutMs: 10000 });
  const text = (await digits.textContent()).trim();
  await app.page.getByRole('region', { name: 'Safety Number' }).getByRole('button', { name: 'Close' }).click();
  return text;
}

// Connected pair: `hi` has the greater PeerId, `lo` the smaller; `hi` asked, `lo` accepted.
describe('two peers through a signaling server', { timeout: 300000 }, () => {
  let signaling;
  let env;
  let hi;
  let lo;

  before(async () => {
    signaling = await startSignaling();
    env = await startApps(2, { signalingUrl: signaling.url });
    for (const app of env.apps) await app.context.addInitScript(RECORD_CHANNELS);
    const [a, b] = env.apps;
    await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    [hi, lo] = a.peerId > b.peerId ? [a, b] : [b, a];
  });

  after(async () => {
    printLogs('NETWORK_E2E_LOGS', { [hi?.name]: hi, [lo?.name]: lo }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('a request by peer id, accepted, gives contacts online over one verified channel', async () => {
    await waitFor('both registered', async () => (await health(signaling)).peers === 2);
    await sendRequest(hi, lo);
    await respond(lo, hi.name);

    for (const [app, peer] of [
      [hi, lo],
      [lo, hi],
    ]) {
      await waitFor(`${app.name} shows ${peer.name} online`, async () => (await contactRow(app, peer.name)) === peer.name, {
        timeoutMs: 45000,
      });
    }
    const contacts = await call(lo.page, 'db_get_contacts');
    assert.deepEqual(
      contacts.map((c) => [c.peerId, c.status]),
      [[hi.peerId, 'accepted']],
    );

    // The greater PeerId offered (when the server reported the other online, or when the other
    // asked for an offer); the smaller one waited for it.
    const initiated = /(is online|asks for a connection), initiating/;
    assert.ok(hi.logs.some((l) => l.includes(`contact ${lo.peerId.slice(0, 8)}...`) && initiated.test(l)), hi.logs.join('\n'));
    assert.ok(!lo.logs.some((l) => initiated.test(l)), lo.logs.join('\n'));
    const offered = await hi.page.evaluate(() => window.__testChannels.length);
    assert.equal(offered, 1);

    // Each side verified and pinned the other's X25519 key.
    for (const [app, peer] of [
      [hi, lo],
      [lo, hi],
    ]) {
      const own = await call(peer.page, 'get_x25519_public_key');
      const pinned = await waitFor(`${app.name} pins ${peer.name}'s key`, () =>
        call(app.page, 'db_get_known_key', { peerId: peer.peerId }),
      );
      assert.equal(pinned.x25519Public, own);
      assert.ok(app.logs.some((l) => l.includes(`verified X25519 key from ${peer.peerId.slice(0, 8)}`)));
    }

    const [n1, n2] = [await safetyNumberOf(hi, lo), await safetyNumberOf(lo, hi)];
    assert.match(n1, /\d{5}/);
    assert.equal(n1, n2);
  });

  test('garbage, oversized, flooding and forged messages change nothing and break no link', async () => {
    const before = {
      contacts: await call(lo.page, 'db_get_contacts'),
      pinned: await call(lo.page, 'db_get_known_key', { peerId: hi.peerId }),
    };
    const sent = await hi.page.evaluate((victim) => {
      const ch = window.__testChannels.find((c) => c.readyState === 'open');
      const results = { sent: 0, refused: 0 };
      const put = (text) => {
        try {
          ch.send(text);
          results.sent++;
        } catch {
          results.refused++;
        }
      };
      const hex = (c) => c.repeat(64);
      put('{not json');
      put('[]');
      put('null');
      put(JSON.stringify({ type: '' }));
      put(JSON.stringify({ type: 'no-such-type', v: 1 }));
      put(JSON.stringify({ type: 'chat', v: 99 }));
      // Larger than the receiver accepts (the sender's channel may refuse it first).
      put(JSON.stringify({ type: 'typing', isTyping: true, pad: 'x'.repeat(524_300) }));
      put(JSON.stringify({ type: 'typing', isTyping: true, pad: '\u20ac'.repeat(180_000) }));
      // A flood: far beyond the per-second limits.
      for (let i = 0; i < 300; i++) put(JSON.stringify({ type: 'typing', isTyping: i % 2 === 0, v: 1 }));
      for (let i = 0; i < 100; i++) put(JSON.stringify({ type: 'presence', status: 'online', v: 1 }));
      // Forged: a key not signed by the sender, a rotation of someone else's identity, bad fields.
      put(JSON.stringify({ type: 'key-exchange', x25519PublicKey: hex('a'), signature: hex('b') + hex('b'), v: 1 }));
      put(JSON.stringify({ type: 'key-exchange', x25519PublicKey: 'zz', signature: 1, v: 1 }));
      put(
        JSON.stringify({ type: 'key-rotated', oldPublicKey: victim, newPublicKey: hex('c'), signature: hex('d') + hex('d'), v: 1 }),
      );
      put(JSON.stringify({ type: 'contact-response', accepted: false, displayName: '', v: 1 }));
      put(JSON.stringify({ type: 'contact-request', displayName: 'x'.repeat(51), v: 1 }));
      put(JSON.stringify({ type: 'known-servers', urls: ['ws://10.0.0.1:1', 5], v: 1 }));
      put(JSON.stringify({ type: 'presence', status: 'hacked', v: 1 }));
      return results;
    }, lo.peerId);
    assert.ok(sent.sent >= 400, JSON.stringify(sent));

    // The link still carries messages: after the rate window, an "away" announcement shows.
    await new Promise((r) => setTimeout(r, 1200));
    await hi.page.evaluate(() => {
      const ch = window.__testChannels.find((c) => c.readyState === 'open');
      ch.send(JSON.stringify({ type: 'presence', status: 'away', v: 1 }));
    });
    await waitFor('the away presence after the storm', async () => (await contactRow(lo, hi.name)) === `${hi.name} (away)`, {
      timeoutMs: 15000,
    });
    assert.deepEqual(await call(lo.page, 'db_get_contacts'), before.contacts);
    const pinned = await call(lo.page, 'db_get_known_key', { peerId: hi.peerId });
    assert.equal(pinned.x25519Public, before.pinned.x25519Public);
    assert.equal(await call(lo.page, 'db_get_known_key', { peerId: 'c'.repeat(64) }), null);
    assert.ok(lo.logs.some((l) => l.includes(`rejected oversized message from ${hi.peerId.slice(0, 8)}`) || sent.refused > 0));
    assert.ok(lo.logs.some((l) => l.includes(`REJECTED X25519 key from ${hi.peerId.slice(0, 8)}`)), lo.logs.join('\n'));
    // The link was never replaced.
    assert.equal(await lo.page.evaluate(() => window.__testChannels.filter((c) => c.readyState === 'open').length), 1);
    await hi.page.evaluate(() => {
      const ch = window.__testChannels.find((c) => c.readyState === 'open');
      ch.send(JSON.stringify({ type: 'presence', status: 'online', v: 1 }));
    });
    await waitFor('online again', async () => (await contactRow(lo, hi.name)) === hi.name, { timeoutMs: 15000 });
  });

  test('an app that stops shows offline, and the link comes back when it returns', async () => {
    await lo.context.close();
    await lo.stop();
    // The page went without closing its channel: ICE notices, restarts, gets no answer, and the
    // link closes when the ICE timer runs out.
    await waitFor(`${hi.name} shows ${lo.name} offline`, async () => (await contactRow(hi, lo.name)) === `${lo.name} (offline)`, {
      timeoutMs: 75000,
    });

    const back = await reopen(env, lo, signaling, [RECORD_CHANNELS]);
    assert.equal(back.peerId, lo.peerId);
    lo = back;

    await waitFor(`${hi.name} shows ${lo.name} online again`, async () => (await contactRow(hi, lo.name)) === lo.name, {
      timeoutMs: 90000,
    });
    await waitFor(`${lo.name} shows ${hi.name} online again`, async () => (await contactRow(lo, hi.name)) === hi.name, {
      timeoutMs: 30000,
    });
  });

  test('a restarted signaling server is reconnected to', async () => {
    const port = signaling.port;
    await signaling.stop();
    signaling = await startSignaling({ port });
    await waitFor('both apps registered again', async () => (await health(signaling)).peers === 2, {
      timeoutMs: 60000,
      intervalMs: 500,
    });
    for (const app of [hi, lo]) {
      const row = sidebar(app).locator('.server-row .dot.online');
      await row.waitFor({ timeout: 15000 });
    }
  });
});

describe('a declined contact request, then requests both ways', { timeout: 240000 }, () => {
  let signaling;
  let env;

  before(async () => {
    signaling = await startSignaling();
    env = await startApps(2, { signalingUrl: signaling.url });
  });

  after(async () => {
    await env?.stop();
    await signaling?.stop();
  });

  test('removes the contact on both sides', async () => {
    const [a, b] = env.apps;
    await enter(a, { username: 'carol', displayName: 'Carol', setup: true });
    await enter(b, { username: 'dave', displayName: 'Dave', setup: true });
    // The asker has the greater id, so it dials the other and the answer reaches it on the link.
    const [asker, other] = a.peerId > b.peerId ? [a, b] : [b, a];
    await waitFor('both registered', async () => (await health(signaling)).peers === 2);
    await sendRequest(asker, other);
    await waitFor('the pending outgoing request', async () => {
      const rows = await call(asker.page, 'db_get_contacts');
      return rows.length === 1 && rows[0].status === 'pending' && rows[0].direction === 'outgoing';
    });
    // Decline once the link is up, so that the answer travels over it.
    await waitFor('the link', async () => asker.logs.some((l) => l.includes('data channel open with')), {
      timeoutMs: 45000,
    });
    await respond(other, asker.name, false);
    await waitFor('the asker drops the contact', async () => (await call(asker.page, 'db_get_contacts')).length === 0, {
      timeoutMs: 20000,
    });
    assert.deepEqual(await call(other.page, 'db_get_contacts'), []);
    assert.equal(await contactRow(asker, other.name), null);
  });

  test('two requests sent at once over the open link end as contacts on both sides', async () => {
    const [a, b] = env.apps;
    // The link from the declined request is still up: the channel settles the pair.
    await Promise.all([sendRequest(a, b), sendRequest(b, a)]);
    for (const [app, peer] of [
      [a, b],
      [b, a],
    ]) {
      await waitFor(`${app.name} shows ${peer.name} online`, async () => (await contactRow(app, peer.name)) === peer.name, {
        timeoutMs: 30000,
      });
      const rows = await call(app.page, 'db_get_contacts');
      assert.deepEqual(
        rows.map((c) => [c.peerId, c.status, c.direction]),
        [[peer.peerId, 'accepted', 'outgoing']],
      );
    }
    assert.ok(a.logs.concat(b.logs).some((l) => l.includes('auto-accepted simultaneous contact request from')));
  });
});
