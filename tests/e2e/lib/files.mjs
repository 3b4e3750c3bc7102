// File transfer helpers: the shell's file dialog answered by the test, and the file offer
// records of an open conversation.
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { messageList } from './chat.mjs';

export const sha256 = async (file) => createHash('sha256').update(await readFile(file)).digest('hex');

// In the page: the shell's file dialog ("plugin:dialog|open") answered by
// `window.lumafernAnswerDialog()` (a value or a promise of one), every other frame sent to the
// app's bridge unchanged. Only the dialog's request takes another way: routing the whole bridge
// through the test would carry every file chunk through it too, and hold transfers to its pace.
export function answerDialogsInPage() {
  const send = WebSocket.prototype.send;
  if (send.answersDialogs) return;
  WebSocket.prototype.send = function (frame) {
    if (typeof frame === 'string' && this.url.endsWith('/bridge') && frame.includes('plugin:dialog|open')) {
      const request = JSON.parse(frame);
      if (request.cmd === 'plugin:dialog|open') {
        Promise.resolve(window.lumafernAnswerDialog()).then((value) => {
          const data = JSON.stringify({ id: request.id, ok: true, value });
          this.dispatchEvent(new MessageEvent('message', { data }));
        });
        return;
      }
    }
    return send.call(this, frame);
  };
  WebSocket.prototype.send.answersDialogs = true;
}

// Answers the page's dialogs from `answers` (one per dialog, in order; null when none is left,
// as if cancelled), now and in every page loaded later. The shell's dialog needs a display,
// which the tests do not have.
export async function answerDialogs(page, answers) {
  await page.exposeFunction('lumafernAnswerDialog', () => answers.shift() ?? null);
  await page.addInitScript(answerDialogsInPage);
  await page.evaluate(answerDialogsInPage);
}

// The card of the (latest) file offer record for `name` in the open conversation.
export const fileCard = (app, name) => messageList(app).locator('.file-card', { hasText: name }).last();

// The progress label on that card ("done", "error", "paused <n>%", "<n>%"), null without one.
export async function fileLabel(app, name) {
  const text = await fileCard(app, name).locator('.transfer-label').textContent({ timeout: 1000 }).catch(() => null);
  return text?.trim() ?? null;
}

// `from` offers the file at `file` through "Attach files" (the dialog answered from `dialogs`);
// `to` accepts it in its record.
export async function offerAndAccept(from, to, dialogs, file) {
  dialogs.push([file]);
  await from.page.getByRole('button', { name: 'Attach files' }).click();
  await from.page.getByRole('button', { name: 'send 1 file' }).click();
  await fileCard(to, file.slice(file.lastIndexOf('/') + 1)).getByRole('button', { name: 'accept' }).click();
}
