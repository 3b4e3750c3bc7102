import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fillMessages, messageText, openBatch } from '../tools/fill-messages.mjs';

test('the fill tool writes a readable encrypted conversation with one pinned contact', async () => {
  const dataDir = await mkdtemp(path.join(tmpdir(), 'lumafern-fill-test-'));
  let batch;
  try {
    const filled = await fillMessages({ dataDir, username: 'fill-a', password: 'fill-a-pass', count: 200 });
    assert.equal(filled.count, 200);
    const { peerIdA, peerIdB, x25519B } = filled;

    // A fresh process: the identity unlocks with the given credentials.
    batch = openBatch(dataDir);
    await batch.call('unlock_identity', { password: 'fill-a-pass', username: 'fill-a' });
    assert.equal((await batch.call('get_identity_info')).public_key, peerIdA);

    const contacts = await batch.call('db_get_contacts');
    assert.deepEqual(
      contacts.map((c) => [c.peerId, c.status]),
      [[peerIdB, 'accepted']],
    );
    assert.equal((await batch.call('db_get_known_key', { peerId: peerIdB })).x25519Public, x25519B);

    const rows = await batch.call('db_get_all_messages');
    assert.equal(rows.length, 200);
    rows.forEach((row, i) => {
      const fromA = i % 2 === 0;
      assert.equal(row.senderPeerId, fromA ? peerIdA : peerIdB);
      assert.equal(row.recipientPeerId, fromA ? peerIdB : peerIdA);
      assert.equal(row.encrypted, true);
      assert.equal(row.messageType, 'text');
      assert.equal(row.deliveryStatus, fromA ? 3 : 0);
      if (i > 0) assert.ok(row.timestamp > rows[i - 1].timestamp, 'times rise with the ids');
    });
    const now = Date.now();
    assert.ok(rows[0].timestamp > now - 61 * 24 * 3600 * 1000 && rows[199].timestamp <= now);

    // Both directions open with the one pair key and give the generated text back.
    for (const i of [0, 1, 199]) {
      const text = await batch.call('decrypt_from_peer', {
        remoteX25519PublicHex: x25519B,
        remotePeerId: peerIdB,
        ciphertextHex: rows[i].body,
      });
      assert.equal(text, messageText(i));
    }
    await batch.close();
  } finally {
    batch?.kill();
    await rm(dataDir, { recursive: true, force: true });
  }
});
