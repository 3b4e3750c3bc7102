// Helpers for chat scenarios: the conversation screen's list and composer, the status marks each
// message row showed over time, and the messages a backend stored.
import { call, sidebar } from './peers.mjs';

// Init script: records, per message row, every status mark it showed, in order (the mark's
// `data-status`: queued, sent, delivered, read or failed).
export const RECORD_MARKS = () => {
  window.__marks = {};
  const scan = () => {
    for (const row of document.querySelectorAll('.message-row[data-message-id]')) {
      const mark = row.querySelector('[data-status]');
      if (!mark) continue;
      const id = row.getAttribute('data-message-id');
      const seen = (window.__marks[id] ??= []);
      const status = mark.getAttribute('data-status');
      if (seen[seen.length - 1] !== status) seen.push(status);
    }
  };
  new MutationObserver(scan).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
};

export function messageList(app) {
  return app.page.getByRole('log', { name: 'Messages' });
}

export async function openConversation(app, peer) {
  await sidebar(app).locator('button.peer-row', { hasText: peer.name }).click();
  await messageList(app).waitFor({ timeout: 10000 });
}

export async function typeAndSend(app, text) {
  const box = app.page.getByLabel('Message', { exact: true });
  await box.fill(text);
  await box.press('Enter');
}

// The texts the conversation shows, in order.
export async function shownTexts(app) {
  return messageList(app).locator('.message-row .message-text').allTextContents();
}

export async function storedMessages(app) {
  return call(app.page, 'db_get_all_messages');
}

// The marks the rows of these message ids showed, in order, per id.
export async function marksOf(app, ids) {
  return app.page.evaluate((ids) => ids.map((id) => window.__marks[id] ?? []), ids);
}

// The current mark of each of these message ids (undefined while a row has none).
export async function lastMarks(app, ids) {
  return (await marksOf(app, ids)).map((m) => m[m.length - 1]);
}

// The conversation's row showing this text.
export function messageRow(app, text) {
  return messageList(app).locator('.message-row', { hasText: text });
}

// Clicks one of a message row's actions (shown on hover): 'Edit message', 'Delete message', ...
export async function rowAction(app, text, action) {
  const target = messageRow(app, text);
  await target.hover();
  await target.getByRole('button', { name: action }).click();
}

// Edits an own message through its row's editor.
export async function editMessage(app, text, newText) {
  await rowAction(app, text, 'Edit message');
  await messageRow(app, text).getByRole('textbox').fill(newText);
  await messageRow(app, text).getByRole('button', { name: 'save' }).click();
}

// Probe for waitFor: the conversation shows exactly these texts, in this order.
export function showsExactly(app, texts) {
  return async () => {
    const shown = await shownTexts(app);
    return shown.length === texts.length && shown.every((t, i) => t === texts[i]);
  };
}

// Whether the own message row with this text shows it delivered (or read).
export async function shownDelivered(app, text) {
  const status = await messageRow(app, text)
    .locator('[data-status]')
    .getAttribute('data-status', { timeout: 1000 })
    .catch(() => null);
  return status === 'delivered' || status === 'read';
}

// The fields of a stored message that travel with it unchanged (not its delivery level).
export function messageRecord({ id, senderPeerId, recipientPeerId, body, timestamp, encrypted }) {
  return { id, senderPeerId, recipientPeerId, body, timestamp, encrypted };
}

// Writes message records (as `db_add_messages` takes them) straight into an app's store, in
// batches of the most one command takes; the page holds them once it loads its history again.
// The messages whose ids are in `delivered` are marked read (as an old history's own ones are).
export async function addStoredMessages(app, messages, { delivered = [] } = {}) {
  for (let i = 0; i < messages.length; i += 5000) {
    await call(app.page, 'db_add_messages', { messages: messages.slice(i, i + 5000) });
  }
  for (let i = 0; i < delivered.length; i += 1000) {
    await call(app.page, 'db_mark_delivered_batch', { ids: delivered.slice(i, i + 1000), status: 3 });
  }
}
