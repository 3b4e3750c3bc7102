// The peer map on the home view, against the real signaling server started with a position: the
// globe drawn behind the home card with the server's marker and the own one, the marker labels
// shown on hover, a click on the server opening its node information and a click on the own
// marker opening the conversation with oneself, and the globe released when the view is left.
// Screenshots in both themes go to $GLOBE_SHOTS (default: <tmp>/lumafern-globe).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApps } from '../lib/fixture.mjs';
import { enter } from '../lib/peers.mjs';
import { colourCount } from '../lib/png.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

const GLOBE_LABEL = 'Network topology globe showing connected nodes and peers';
const SERVER_AT = { lat: 41.9, lng: 12.5 }; // Rome
const OWN_AT = { lat: 38.72, lng: -9.14 }; // Lisbon
const SHOTS = process.env.GLOBE_SHOTS || path.join(tmpdir(), 'lumafern-globe');

describe('peer map', { timeout: 300000 }, () => {
  let signaling;
  let env;
  let app;
  let page;

  const globe = () => page.getByRole('img', { name: GLOBE_LABEL });
  const serverMarker = () => globe().locator('.globe-marker.server');
  const ownMarker = () => globe().locator('.globe-marker.local-peer');

  // The lower part of the globe, below the home card: a flat background until the globe is drawn.
  async function globeColours() {
    const box = await globe().boundingBox();
    if (!box) return 0;
    const clip = { x: box.x, y: box.y + box.height * 0.6, width: box.width, height: box.height * 0.4 };
    return colourCount(await page.screenshot({ clip }));
  }

  async function drawnGlobe() {
    await globe().locator('canvas').waitFor({ timeout: 30000 });
    await waitFor('the globe drawn', async () => (await globeColours()) > 20, { timeoutMs: 30000 });
  }


  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    signaling = await startSignaling({ args: ['--lat', String(SERVER_AT.lat), '--lng', String(SERVER_AT.lng)] });
    env = await startApps(1, { signalingUrl: signaling.url });
    app = env.apps[0];
    page = app.page;
    await page.setViewportSize({ width: 1100, height: 720 });
    // The position the app reports to the server (as if found at an earlier start).
    await page.evaluate((geo) => localStorage.setItem('lumafern:geo', JSON.stringify({ geo, ts: Date.now() })), OWN_AT);
    await enter(app, { username: 'alice', displayName: 'Alice', setup: true });
  });

  after(async () => {
    printLogs('GLOBE_E2E_LOGS', { Alice: app }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('the home view draws the globe behind the card with the server and the own marker', async () => {
    await globe().waitFor({ timeout: 30000 });
    await drawnGlobe();
    await serverMarker().waitFor();
    await ownMarker().waitFor();
    assert.equal(await globe().locator('.globe-marker').count(), 2);
    // The card stays above the globe.
    await page.locator('.home-card').getByText('Select a peer or group to start chatting.').waitFor();
    // The camera flew to the own marker: it lands in the middle of the globe's box.
    const box = await globe().boundingBox();
    await waitFor('the own marker in the middle', async () => {
      const own = await ownMarker().boundingBox();
      return own && Math.abs(own.x + own.width / 2 - (box.x + box.width / 2)) < 20 && Math.abs(own.y + own.height / 2 - (box.y + box.height / 2)) < 20;
    });
    await page.screenshot({ path: path.join(SHOTS, 'globe-dark.png') });
    assert.ok(!app.logs.some((l) => l.includes('peer map unavailable')), app.logs.join('\n'));
  });

  test('a marker shows its label while the pointer is over it; the server opens its node information', async () => {
    const host = signaling.url.replace('ws://', '');
    const label = serverMarker().locator('.globe-marker-label');
    assert.equal(await label.textContent(), `${host} (1 peers)`);
    assert.equal(await label.isVisible(), false);
    await serverMarker().hover();
    await label.waitFor({ state: 'visible' });
    // It fades in.
    await waitFor('the label faded in', () => label.evaluate((el) => getComputedStyle(el).opacity === '1'));
    await page.screenshot({ path: path.join(SHOTS, 'globe-hover-dark.png') });

    const ownLabel = ownMarker().locator('.globe-marker-label');
    assert.equal(await ownLabel.textContent(), `Alice (${app.peerId.slice(-6)})`);
    await ownMarker().hover();
    await ownLabel.waitFor({ state: 'visible' });
    await label.waitFor({ state: 'hidden' });

    await serverMarker().click();
    const info = page.getByRole('region', { name: 'Node Info' });
    await info.getByText(signaling.url, { exact: true }).waitFor();
    await info.getByText(`${SERVER_AT.lat.toFixed(2)}, ${SERVER_AT.lng.toFixed(2)}`).waitFor();
    assert.equal(await globe().count(), 0);
  });

  test('the own marker opens the conversation with oneself', async () => {
    // Opening the settings clears the server chosen; closing them shows the home view.
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('button', { name: 'Close settings' }).click();
    await ownMarker().click();
    await page.getByRole('region', { name: /^Conversation with / }).waitFor();
    assert.equal(await globe().count(), 0);
  });

  test('leaving the home view releases the globe; the light theme draws it again', async () => {
    await page.getByRole('button', { name: 'Close conversation' }).click();
    await drawnGlobe();
    await page.evaluate(() => (window.__globeCanvas = document.querySelector('.peer-globe canvas')));
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await globe().waitFor({ state: 'detached' });
    await waitFor('the old drawing context released', () => page.evaluate(() => window.__globeCanvas.getContext('webgl2').isContextLost()));

    await page.getByRole('region', { name: 'Theme' }).getByRole('button').click();
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    await page.getByRole('button', { name: 'Close settings' }).click();
    await drawnGlobe();
    await serverMarker().waitFor();
    assert.equal(await page.locator('.peer-globe canvas').count(), 1);
    await page.mouse.move(0, 0);
    await page.screenshot({ path: path.join(SHOTS, 'globe-light.png') });
  });
});
