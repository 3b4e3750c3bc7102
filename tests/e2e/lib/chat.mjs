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
