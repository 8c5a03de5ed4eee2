// The admin page in headless Chromium against the real server on 127.0.0.1.
// Journeys that need routes this server build lacks are skipped with a note
// (they answer 404 until those parts land).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

const require = createRequire(path.join(process.env.VELTRANO_NODE_ENV, 'package.json'));
const { chromium } = require('playwright-core');

const SERVER = process.env.VELTRANO_SERVER_BINARY;
const WORK = process.env.VELTRANO_WEB_WORK;
const SHOTS = path.join(WORK, 'screenshots');
const DEADLINE = 60_000;  // generous: two loaded cores
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
fs.mkdirSync(SHOTS, { recursive: true });

// ---- fixtures --------------------------------------------------------------

function writeFixtures(dir, streamBase) {
  const channels = [
    ['news1', 'News One', 'News'], ['news2', 'News Two', 'News'],
    ['sport1', 'Sport One', 'Sports'], ['sport2', 'Sport Two', 'Sports'],
    ['kids1', 'Kids Fun', 'Kids'],
  ];
  const m3u = ['#EXTM3U'];
  for (const [id, name, group] of channels) {
    m3u.push(`#EXTINF:-1 tvg-id="${id}" tvg-name="${name}" group-title="${group}",${name}`);
    m3u.push(`${streamBase}/live/${id}.ts`);
  }
  m3u.push('#EXTINF:-1 tvg-id="" group-title="Films",A Film');
  m3u.push(`${streamBase}/movie/film.mp4`);
  const now = Date.now();
  const xt = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, ' +0000').replace('T', '');
  const xml = ['<?xml version="1.0" encoding="UTF-8"?>', '<tv>'];
  for (const [id, name] of channels) xml.push(`<channel id="${id}"><display-name>${name}</display-name></channel>`);
  for (const [id] of channels) {
    for (let h = -2; h < 24; h++) {
      const s = now + h * 3600_000 - (now % 3600_000);
      xml.push(`<programme start="${xt(s)}" stop="${xt(s + 3600_000)}" channel="${id}"><title>Show ${h}</title></programme>`);
    }
  }
  // A short programme about to start, for the daily-time rule the page creates
  // (such a rule records the programme that starts near its time of day).
  const soon = now + 45_000 - (now % 1000);
  xml.push(`<programme start="${xt(soon)}" stop="${xt(soon + 30_000)}" channel="news1"><title>Newsflash</title></programme>`);
  xml.push('</tv>');
  fs.writeFileSync(path.join(dir, 'list.m3u'), m3u.join('\n') + '\n');
  fs.writeFileSync(path.join(dir, 'guide.xml'), xml.join('\n') + '\n');
  return { m3u: path.join(dir, 'list.m3u'), xmltv: path.join(dir, 'guide.xml') };
}

// A loopback "live stream": MPEG-TS-sized packets of filler for as long as
// the client reads.
function startStreamServer() {
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'video/mp2t' });
    const packet = Buffer.alloc(188 * 64, 0xff);
    for (let i = 0; i < packet.length; i += 188) packet[i] = 0x47;
    const t = setInterval(() => res.write(packet), 50);
    req.on('close', () => clearInterval(t));
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

// ---- the server ------------------------------------------------------------

async function waitFor(what, fn, timeout = DEADLINE) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function startServer(args = []) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-web-'));
  const env = { ...process.env, HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config') };
  fs.mkdirSync(env.HOME, { recursive: true });
  const errFile = path.join(root, 'stderr.txt');
  const err = fs.openSync(errFile, 'w');
  const proc = spawn(SERVER, ['-addr', '127.0.0.1:0', '-db', path.join(root, 'veltrano.db'), '-no-mdns',
    '-recordings-dir', path.join(root, 'recordings'), ...args], { env, stdio: ['ignore', 'ignore', err] });
  let exited = false;
  proc.on('exit', () => { exited = true; });
  const addrFile = path.join(root, 'data', 'veltrano', 'server-addr.txt');
  const addr = await waitFor('the server address', () => {
    if (exited) throw new Error(`server exited: ${fs.readFileSync(errFile, 'utf8')}`);
    return fs.readFileSync(errFile, 'utf8').includes('listening on ') && fs.existsSync(addrFile)
      ? fs.readFileSync(addrFile, 'utf8').trim() : null;
  });
  const port = Number(addr.slice(addr.lastIndexOf(':') + 1));
  return {
    root,
    base: `http://127.0.0.1:${port}`,
    log: () => fs.readFileSync(errFile, 'utf8'),
    async stop() {
      if (exited) return;
      proc.kill('SIGTERM');
      await waitFor('the server to stop', () => exited);
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Waits until the first refresh has installed the sources.
async function waitLoaded(base) {
  await waitFor('the first load', async () => {
    const c = await (await fetch(`${base}/api/epg/coverage?summary=1`)).json();
    return !c.Loading && c.ChannelCount > 0;
  });
}

// ---- the browser -----------------------------------------------------------

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: process.env.VELTRANO_CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu'] });
});
after(async () => { await browser?.close(); });

async function openPage(base, urlPath = '/', viewport = DESKTOP, colorScheme = 'light') {
  const context = await browser.newContext({ viewport, colorScheme, acceptDownloads: true });
  const page = await context.newPage();
  page.setDefaultTimeout(DEADLINE);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) problems.push(m.text());
  });
  await page.goto(base + urlPath);
  return { page, context, problems };
}

async function shot(page, name) {
  for (const [label, vp] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    await page.setViewportSize(vp);
    await page.screenshot({ path: path.join(SHOTS, `${name}-${label}.png`), fullPage: false });
  }
  await page.setViewportSize(DESKTOP);
}

const statusLine = (page) => page.locator('#status-line');
const selectedTab = (page) => page.locator('[role=tab][aria-selected=true]');

// ---- journeys --------------------------------------------------------------

describe('admin page', () => {
  let stream;
  before(async () => { stream = await startStreamServer(); });
  after(() => stream.close());
  const streamBase = () => `http://127.0.0.1:${stream.address().port}`;

  test('is served with a same-origin-only content policy and loads nothing from elsewhere', async () => {
    const srv = await startServer(['-playlist-features']);
    try {
      const res = await fetch(`${srv.base}/`);
      const csp = res.headers.get('content-security-policy') || '';
      assert.match(csp, /default-src 'self'/);
      assert.match(csp, /script-src 'self'/);
      assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|https?:/);
      const logo = await fetch(`${srv.base}/admin-logo.png`);
      assert.equal(logo.headers.get('content-type'), 'image/png');
      assert.ok((await logo.arrayBuffer()).byteLength > 2000, 'a real logo, not a placeholder');

      const { page, context, problems } = await openPage(srv.base);
      const outside = [];
      page.on('request', (r) => { if (!r.url().startsWith(srv.base) && !r.url().startsWith('blob:')) outside.push(r.url()); });
      await assert.doesNotReject(page.getByText('Setup · 1 of 4').waitFor());
      assert.equal(await page.title(), 'Veltrano Server');
      assert.equal(await page.locator('h1').textContent(), 'Veltrano Server');
      assert.deepEqual(outside, []);
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await srv.stop();
    }
  });

  test('fresh server: setup guide, source POST, then the Channels tab', async () => {
    const srv = await startServer(['-playlist-features']);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-fixture-'));
    try {
      const files = writeFixtures(dir, streamBase());
      const { page, context, problems } = await openPage(srv.base);
      await page.getByText('Setup · 1 of 4').waitFor();
      await assert.doesNotReject(statusLine(page).getByText('Ready for setup').waitFor());
      assert.equal(await page.locator('#main').isHidden(), true);
      await shot(page, 'setup');

      await page.getByRole('button', { name: 'Set up playlist editor' }).click();
      await page.getByText('Setup · 2 of 4').waitFor();
      // Without an account link the step offers only to go on.
      assert.equal(await page.locator('.setup-step[data-step="2"] button:visible').count(), 1);
      await page.getByRole('button', { name: 'Continue to playlist' }).click();
      await page.getByText('Setup · 3 of 4').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Use current playlist' }).isVisible(), false);

      // Empty fields are caught before anything is sent.
      await page.getByRole('button', { name: 'Load playlist' }).click();
      await page.getByText('Enter both the playlist and the guide address.').waitFor();

      await page.getByLabel('Playlist address (M3U)').first().fill(files.m3u);
      await page.getByLabel('Guide address (XMLTV)').first().fill(files.xmltv);
      const posted = page.waitForResponse((r) => r.url().endsWith('/api/config/source') && r.request().method() === 'POST');
      await page.getByRole('button', { name: 'Load playlist' }).click();
      assert.equal((await posted).status(), 204);
      await page.getByText('Setup · 4 of 4').waitFor();
      await page.locator('#main').waitFor();
      assert.equal(await selectedTab(page).textContent(), 'Channels');
      await statusLine(page).getByText(/5 channels · 5 guide channels · 5 matched \(100%\) · \d+ with programmes \(\d+%\)/).waitFor();

      await page.getByRole('button', { name: 'Finish setup' }).click();
      assert.equal(await page.locator('#setup').isHidden(), true);
      await shot(page, 'channels');

      // The other main screens, for the record.
      for (const [tab, name] of [['Library', 'library'], ['Recording Rules', 'rules'], ['Settings', 'settings'], ['Logs', 'logs']]) {
        await page.getByRole('tab', { name: tab }).click();
        await page.locator(`#panel-${name}`).waitFor();
        await shot(page, name);
      }
      // Dark scheme follows the system.
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.getByRole('tab', { name: 'Channels' }).click();
      await page.screenshot({ path: path.join(SHOTS, 'channels-desktop-dark.png') });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notEqual(bg, 'rgb(244, 246, 248)', 'dark background');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('arrow keys move between tabs and the focus is visible', async () => {
    const srv = await startServer(['-playlist-features']);
    try {
      const { page, context } = await openPage(srv.base);
      await page.getByRole('button', { name: 'Use recordings only' }).click();
      await page.locator('#panel-library').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('veltranoRecordingsOnly')), '1');
      await page.getByRole('tab', { name: 'Library' }).focus();
      await page.keyboard.press('ArrowRight');
      assert.equal(await selectedTab(page).textContent(), 'Recording Rules');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await selectedTab(page).textContent(), 'Channels');
      const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.equal(outline, 'solid');
      // Every form field has a label.
      const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input:not([type=hidden]), select')]
        .filter((n) => !(n.labels && n.labels.length) && !n.getAttribute('aria-label')).map((n) => n.id));
      assert.deepEqual(unlabelled, []);
      // A reload remembers the choice: the main interface, not the guide.
      await page.reload();
      await page.locator('#main').waitFor();
      assert.equal(await page.locator('#setup').isHidden(), true);
      await context.close();
    } finally {
      await srv.stop();
    }
  });

  test('playlist features off: Recordings library, one-step guide, "Ready for recordings"', async () => {
    const srv = await startServer([]);
    try {
      const { page, context, problems } = await openPage(srv.base);
      await statusLine(page).getByText('Ready for recordings').waitFor();
      // The guide opens once the library has loaded: wait for it, not the status line.
      await page.locator('#setup-progress', { hasText: 'Recording setup' }).waitFor();
      assert.equal(await selectedTab(page).textContent(), 'Library');
      assert.equal(await page.getByRole('tab', { name: 'Channels' }).isVisible(), false);
      assert.equal(await page.locator('#source-form').isVisible(), false);
      // A missing section says so instead of breaking the layout.
      await page.locator('#library-rows td').first().waitFor();
      await shot(page, 'recordings-only');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await srv.stop();
    }
  });

  test('?view=logs shows only the Logs tab, refreshed every 3 s, filtered and downloadable', async () => {
    const srv = await startServer(['-playlist-features']);
    try {
      const { page, context } = await openPage(srv.base, '/?view=logs');
      await page.locator('#logs-text').getByText(/listening on/).waitFor();
      assert.equal(await page.locator('[role=tab]:visible').count(), 1);
      assert.equal(await selectedTab(page).textContent(), 'Logs');
      assert.equal(await page.locator('#setup').isHidden(), true);
      // Another load comes by itself.
      await page.waitForResponse((r) => r.url().endsWith('/api/logs'), { timeout: 15_000 });
      await page.getByLabel('Filter log lines').fill('listening on');
      const text = await page.locator('#logs-text').textContent();
      assert.ok(text.split('\n').every((l) => l.includes('listening on')), text);
      assert.match(text.split('\n')[0], /^\S.*\S {2}\S/, 'local time, two spaces, message');
      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Download' }).click();
      assert.equal((await download).suggestedFilename(), 'veltrano-server-logs.txt');
      await shot(page, 'logs-window');
      await context.close();
    } finally {
      await srv.stop();
    }
  });

  test('a failed first load is explained, and a refused change shows "Failed: " and the server\'s text', async () => {
    const srv = await startServer(['-playlist-features', '-m3u', '/nonexistent/list.m3u', '-xmltv', '/nonexistent/guide.xml']);
    try {
      const { page, context } = await openPage(srv.base);
      await statusLine(page).getByText('Could not load playlist and guide. Check their addresses in Settings.').waitFor();
      await page.locator('#numbering summary').click();
      await page.locator('#numbering-preset option').nth(1).waitFor({ state: 'attached' });
      await page.locator('#numbering-preset').selectOption({ index: 1 });
      await page.getByRole('button', { name: 'Use this numbering' }).click();
      await page.locator('#numbering-message').getByText('Failed: playlist is not ready').waitFor();
      await context.close();
    } finally {
      await srv.stop();
    }
  });

  test('choosing a numbering preset renumbers the served playlist', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-fixture-'));
    const files = writeFixtures(dir, streamBase());
    const srv = await startServer(['-playlist-features', '-m3u', files.m3u, '-xmltv', files.xmltv]);
    try {
      await waitLoaded(srv.base);
      const presets = (await (await fetch(`${srv.base}/api/numbering/presets`)).json()).presets;
      const target = presets.find((p) => p.id !== 'source' && !p.localMarkets);
      const { page, context } = await openPage(srv.base);
      await page.locator('#numbering summary').click();
      await page.locator(`#numbering-preset option[value="${target.id}"]`).waitFor({ state: 'attached' });
      await page.getByLabel('Numbering').selectOption(target.id);
      await page.getByRole('button', { name: 'Preview' }).click();
      await page.locator('#numbering-summary').getByText(/channels get their usual number/).waitFor();
      await page.getByRole('button', { name: 'Use this numbering' }).click();
      await page.locator('#numbering-message').getByText(`Now numbering as ${target.label}.`).waitFor();
      const chosen = await (await fetch(`${srv.base}/api/numbering`)).json();
      assert.equal(chosen.presetId, target.id);
      const m3u = await (await fetch(`${srv.base}/api/playlist.m3u`)).text();
      const numbers = [...m3u.matchAll(/tvg-chno="(\d+)"/g)].map((m) => Number(m[1]));
      assert.ok(numbers.length >= 5, m3u);
      assert.deepEqual(numbers.slice(0, 5), [...numbers.slice(0, 5)].sort((a, b) => a - b), 'served by number');
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('hide a category, rename a channel, undo, and the served M3U follows', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-fixture-'));
    const files = writeFixtures(dir, streamBase());
    const srv = await startServer(['-playlist-features', '-m3u', files.m3u, '-xmltv', files.xmltv]);
    try {
      await waitLoaded(srv.base);
      const m3u = async () => (await fetch(`${srv.base}/api/playlist.m3u`)).text();
      const { page, context } = await openPage(srv.base);
      await page.locator('#channel-rows tr[data-content-id]').first().waitFor();

      await page.getByLabel('Sports', { exact: true }).uncheck();
      await waitFor('Sports to leave the M3U', async () => !(await m3u()).includes('Sport One'));

      await page.getByRole('button', { name: 'Rename News One' }).click();
      await page.getByLabel('New name for News One').fill('Morning News');
      await page.keyboard.press('Enter');
      await waitFor('the new name in the M3U', async () => (await m3u()).includes(',Morning News'));

      await page.getByRole('button', { name: 'Undo' }).click();
      await waitFor('the old name back', async () => (await m3u()).includes(',News One'));
      await page.getByRole('button', { name: 'Undo' }).click();
      await waitFor('Sports back', async () => (await m3u()).includes('Sport One'));
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a daily-time rule records into the library', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-fixture-'));
    const files = writeFixtures(dir, streamBase());
    const srv = await startServer(['-playlist-features', '-m3u', files.m3u, '-xmltv', files.xmltv, '-recording-tick', '1s']);
    try {
      await waitLoaded(srv.base);
      const { page, context } = await openPage(srv.base);
      await page.getByRole('tab', { name: 'Recording Rules' }).click();
      // Within the rule form: the channel table's "Rename" buttons also match "Name".
      const form = page.locator('#rule-form');
      await form.getByLabel('Name', { exact: true }).fill('Evening news');
      await form.getByLabel('What to record').selectOption('CHANNEL_DAILY_TIME');
      await form.getByLabel('Channel', { exact: true }).fill('news1');
      await form.getByLabel('Stream address').fill(`${streamBase()}/live/news1.ts`);
      const d = new Date(Date.now() + 60_000);
      await form.getByLabel('Time of day').fill(`${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`);
      await page.getByRole('button', { name: 'Create rule' }).click();
      await page.locator('#rule-message').getByText('Rule "Evening news" created.').waitFor();
      await page.getByRole('tab', { name: 'Library' }).click();
      // Near the top of an hour the next hourly programme also starts within
      // the rule's tolerance of its time and gets a row too: any row will do.
      await page.locator('#library-rows').getByText('Evening news').first().waitFor({ timeout: 180_000 });
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

// ---- every section from sample answers ----------------------------------------

// Answers shaped as the API defines them, so every section is rendered and
// looked at in states a short run cannot reach (a capture in progress, a
// failed one, hidden categories).
const SAMPLE = {
  '/api/editor/categories': { type: 'live', total: 5, visible: 3, hiddenCategories: 1, loading: false, categories: [
    { name: 'News', count: 2, visible: 2, hidden: false, firstNumber: 101 },
    { name: 'Sports', count: 2, visible: 0, hidden: true },
    { name: 'Kids', count: 1, visible: 1, hidden: false }] },
  '/api/channels/filters': { Options: [{ ID: 'GB', Name: 'UK / GB', Tags: ['UK', 'GB'], Count: 3 },
    { ID: 'US', Name: 'United States', Tags: ['US'], Count: 0 }], Categories: [], Ready: true },
  '/api/channels': [
    { ContentID: 'news1', Name: 'News One', StreamURL: 'http://x/1', Group: 'News', TvgID: 'news1', ChannelNumber: 0, ContentType: 'live',
      delta: { DisplayName: 'Morning News', GroupTitle: null, ChannelNumber: 101, Hidden: null, Favorite: true, LogoURL: null, EpgID: null },
      numberSource: 'manual', number: 101, hidden: false, hiddenSource: '', categoryHidden: false, favorite: true },
    { ContentID: 'sport1', Name: 'Sport One', StreamURL: 'http://x/2', Group: 'Sports', TvgID: 'sport1', ChannelNumber: 0, ContentType: 'live',
      numberSource: 'playlist', number: 0, hidden: true, hiddenSource: 'category', categoryHidden: true, favorite: false }],
  '/api/recording/providers': [
    { id: 'default', name: 'Default provider', epgUrl: '/srv/guide.xml', maxConcurrentRecordings: 0, guideError: '' },
    { id: 'second-line', name: 'Second line', epgUrl: 'http://guide.example/epg.xml', maxConcurrentRecordings: 2,
      guideError: 'The provider guide is not valid XMLTV.' }],
  '/api/recordings': [
    { StopRequested: false, CaptureState: 'recording', IsRecording: true, EndsAt: '2026-12-15T21:00:00Z', FileSizeBytes: 52428800,
      SourceID: 'default', RuleID: 'r1', RuleName: 'Evening news', SeriesKey: '', EpisodeKey: 'Evening news@2026-12-15T20:00:00Z',
      OutPath: '/rec/evening.ts', StartedAt: '2026-12-15T20:00:00Z', FinishedAt: null, Mode: 'live', Error: '', Status: 'pending' },
    { StopRequested: false, durationSeconds: 3600, CaptureState: 'complete', IsRecording: false, EndsAt: null, FileSizeBytes: 1500000000,
      SourceID: 'second-line', RuleID: 'r2', RuleName: 'Nature hour', SeriesKey: 'nature hour', EpisodeKey: 'Nature hour@2026-12-14T19:00:00Z',
      OutPath: '/rec/nature.mp4', StartedAt: '2026-12-14T19:00:00Z', FinishedAt: '2026-12-14T20:00:00Z', Mode: 'live', Error: '', Status: 'complete' },
    { StopRequested: false, CaptureState: 'failed', IsRecording: false, FileSizeBytes: 0, SourceID: 'default', RuleID: 'r1',
      RuleName: 'Evening news', EpisodeKey: 'Evening news@2026-12-14T20:00:00Z', OutPath: '', StartedAt: '2026-12-14T20:00:00Z',
      FinishedAt: '2026-12-14T20:00:05Z', Mode: 'live', Error: 'stream answered 403', Status: 'failed' }],
  '/api/rules': [
    { ID: 'r1', Name: 'Evening news', Type: 'CHANNEL_DAILY_TIME', Enabled: true, SeriesKey: '', ChannelID: 'news1', StreamURL: 'http://x/1',
      LocalTimeMinutes: 1200, TimezoneID: 'UTC', StartAt: null, EndAt: null, RecordMode: 'ALL', KeepLatestN: 5, SourceID: 'default' },
    { ID: 'r2', Name: 'Nature hour', Type: 'SERIES', Enabled: false, SeriesKey: 'nature hour', ChannelID: '', StreamURL: '',
      LocalTimeMinutes: 0, TimezoneID: 'UTC', StartAt: null, EndAt: null, RecordMode: 'NEW_ONLY', KeepLatestN: 0, SourceID: 'second-line' }],
  '/api/config/recording': { container: 'mp4', maxHeight: 720, audioLanguage: 'eng' },
  '/api/config/retention': { storageQuotaBytes: 250000000000 },
  '/api/system/ffmpeg': { available: false, error: 'ffmpeg not found' },
};

describe('sections still waiting for their routes', () => {
  test('render the answers as defined, on desktop and phone', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-fixture-'));
    const files = writeFixtures(dir, 'http://127.0.0.1:9');
    const srv = await startServer(['-playlist-features', '-m3u', files.m3u, '-xmltv', files.xmltv]);
    try {
      await waitLoaded(srv.base);
      const context = await browser.newContext({ viewport: DESKTOP });
      const page = await context.newPage();
      page.setDefaultTimeout(DEADLINE);
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      const sent = [];
      await page.route((url) => Object.hasOwn(SAMPLE, url.pathname), (route) => {
        const u = new URL(route.request().url());
        if (route.request().method() !== 'GET') {
          sent.push([route.request().method(), u.pathname, route.request().postDataJSON()]);
          return route.fulfill({ status: 400, contentType: 'text/plain', body: 'quota is not a number\n' });
        }
        const headers = u.pathname === '/api/channels' ? { 'X-Total-Count': '2', 'X-Playlist-Loading': 'false', 'X-Playlist-Load-Failed': 'false' } : {};
        return route.fulfill({ status: 200, contentType: 'application/json', headers, body: JSON.stringify(SAMPLE[u.pathname]) });
      });
      await page.goto(srv.base);
      await page.locator('#channel-rows').getByText('Morning News').waitFor();
      assert.equal(await page.getByLabel('Sports', { exact: true }).isChecked(), false);
      assert.equal(await page.getByRole('button', { name: /UK \/ GB/ }).count(), 1);
      assert.equal(await page.getByRole('button', { name: /United States/ }).count(), 0, 'empty shortcuts are left out');
      await shot(page, 'populated-channels');

      await page.getByRole('tab', { name: 'Library' }).click();
      await page.locator('#library-rows').getByText('Nature hour', { exact: true }).waitFor();
      assert.equal(await page.locator('#media-banner').isVisible(), true);
      assert.equal(await page.locator('#library-rows').getByText('stream answered 403').count(), 1);
      assert.equal(await page.getByRole('link', { name: 'Download' }).getAttribute('href'),
        '/api/recordings/r2/Nature%20hour%402026-12-14T19%3A00%3A00Z?download=1');
      await shot(page, 'populated-library');

      await page.getByRole('tab', { name: 'Recording Rules' }).click();
      // Times of day are written the browser's way, as every other time.
      const eight = await page.evaluate(() => new Date(Date.UTC(2000, 0, 1, 20, 0))
        .toLocaleTimeString(undefined, { timeZone: 'UTC', timeStyle: 'short' }));
      await page.locator('#rule-rows').getByText(`at ${eight}`, { exact: true }).waitFor();
      await shot(page, 'populated-rules');

      await page.getByRole('tab', { name: 'Settings' }).click();
      await page.locator('#provider-rows span').getByText('The provider guide is not valid XMLTV.').waitFor();
      await page.locator('#quota-gb[value]').waitFor();
      assert.equal(await page.getByLabel('File type').inputValue(), 'mp4');
      assert.equal(await page.getByLabel('Highest picture quality').inputValue(), '720');
      await page.waitForFunction(() => document.querySelector('#quota-gb').value === '250');
      // Gigabytes go out as bytes, 1 GB = 10^9 bytes, rounded.
      await page.getByLabel(/Stop new recordings above/).fill('1.5');
      await page.getByRole('button', { name: 'Save limit' }).click();
      await page.locator('#quota-message').getByText('Failed: quota is not a number').waitFor();
      assert.deepEqual(sent.at(-1), ['POST', '/api/config/retention', { storageQuotaBytes: 1500000000 }]);
      await shot(page, 'populated-settings');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

// ---- a household's first hour ----------------------------------------------

describe('first hour', () => {
  test('a wrong address is explained in setup and in Settings, and the page stays put', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-fixture-'));
    const files = writeFixtures(dir, 'http://127.0.0.1:9');
    const missing = path.join(dir, 'no-such-list.m3u');
    const srv = await startServer(['-playlist-features']);
    try {
      const { page, context, problems } = await openPage(srv.base);
      await page.getByRole('button', { name: 'Set up playlist editor' }).click();
      await page.getByRole('button', { name: 'Continue to playlist' }).click();
      await page.getByLabel('Playlist address (M3U)').first().fill(missing);
      await page.getByLabel('Guide address (XMLTV)').first().fill(files.xmltv);
      await page.getByRole('button', { name: 'Load playlist' }).click();
      const msg = page.locator('#setup-source-message');
      await msg.getByText(`the playlist file ${missing} does not exist`, { exact: false }).waitFor();
      assert.equal(await page.getByText('Setup · 3 of 4').isVisible(), true, 'still on the address step');
      assert.equal(await page.locator('#main').isHidden(), true);
      const source = await (await fetch(`${srv.base}/api/config/source`)).json();
      assert.equal(source.m3uUrl, missing, 'the address is kept');
      assert.equal(source.lastRefresh.ok, false);
      assert.match(source.lastRefresh.reason, /does not exist/);

      // Mended, the guide moves on.
      await page.getByLabel('Playlist address (M3U)').first().fill(files.m3u);
      await page.getByRole('button', { name: 'Load playlist' }).click();
      await page.getByText('Setup · 4 of 4').waitFor();
      await page.getByRole('button', { name: 'Finish setup' }).click();
      await statusLine(page).getByText(/5 channels/).waitFor();

      // An HTTP address that answers 404, given in Settings.
      const notFound = http.createServer((req, res) => { res.writeHead(404); res.end('gone'); });
      await new Promise((r) => notFound.listen(0, '127.0.0.1', r));
      try {
        const bad = `http://127.0.0.1:${notFound.address().port}/list.m3u`;
        await page.getByRole('tab', { name: 'Settings' }).click();
        await page.locator('#source-m3u').fill(bad);
        await page.locator('#source-form button[type=submit]').click();
        const settingsMsg = page.locator('#source-message');
        await settingsMsg.getByText('the playlist address answered 404 Not Found', { exact: false }).waitFor();
        assert.doesNotMatch(await settingsMsg.textContent(), /Saved/);
        await statusLine(page).getByText(/last refresh failed/).waitFor();
        // The last good line-up is still served and counted.
        assert.match(await statusLine(page).textContent(), /5 channels/);
        await shot(page, 'settings-refresh-failed');
      } finally {
        notFound.close();
      }

      // Extra guides: a catalogue guide is switched on, a local path refused
      // with the server's words.
      await page.getByRole('button', { name: 'Use United Kingdom' }).click();
      await page.getByRole('button', { name: 'Stop using United Kingdom' }).waitFor();
      const guides = await (await fetch(`${srv.base}/api/epg/sources`)).json();
      assert.equal(guides.find((g) => g.id === 'epgshare01-uk').active, true);
      await page.getByLabel(/Add a guide by address/).fill('/etc/passwd');
      await page.getByRole('button', { name: 'Add guide' }).click();
      await page.locator('#guide-source-message').getByText('Failed: url must be an http or https address').waitFor();
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('choosing a numbering preset can be undone', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-fixture-'));
    const files = writeFixtures(dir, 'http://127.0.0.1:9');
    const srv = await startServer(['-playlist-features', '-m3u', files.m3u, '-xmltv', files.xmltv]);
    try {
      await waitLoaded(srv.base);
      const presets = (await (await fetch(`${srv.base}/api/numbering/presets`)).json()).presets;
      const target = presets.find((p) => p.id !== 'source' && !p.localMarkets);
      const { page, context } = await openPage(srv.base);
      await page.locator('#channel-rows tr[data-content-id]').first().waitFor();
      await page.locator('#numbering summary').click();
      await page.locator(`#numbering-preset option[value="${target.id}"]`).waitFor({ state: 'attached' });
      await page.getByLabel('Numbering').selectOption(target.id);
      await page.getByRole('button', { name: 'Use this numbering' }).click();
      await page.locator('#numbering-message').getByText(`Now numbering as ${target.label}.`).waitFor();
      const chosen = async () => (await (await fetch(`${srv.base}/api/numbering`)).json()).presetId;
      assert.equal(await chosen(), target.id);
      await page.getByRole('button', { name: 'Undo' }).click();
      await waitFor('the playlist numbers back', async () => (await chosen()) === 'source');
      // The page shows the playlist's numbering again once it has reloaded it.
      await waitFor('the page shows the playlist numbering', async () =>
        (await page.getByLabel('Numbering').inputValue()) === 'source');
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('library and rules: quota pause, Stopped vs Failed, Cancel, finished one-off rules', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-fixture-'));
    const files = writeFixtures(dir, 'http://127.0.0.1:9');
    const srv = await startServer(['-playlist-features', '-m3u', files.m3u, '-xmltv', files.xmltv]);
    const answers = {
      '/api/config/retention': { storageQuotaBytes: 100e9, usedBytes: 123.4e9, paused: true },
      '/api/recordings': [
        { CaptureState: 'failed', Status: 'failed', Error: 'stopped by user', RuleID: 'r1', RuleName: 'Stopped one',
          EpisodeKey: 'a', OutPath: '/rec/a.ts', StartedAt: '2026-12-14T20:00:00Z', FinishedAt: '2026-12-14T20:10:00Z', SourceID: 'default' },
        { CaptureState: 'failed', Status: 'failed', Error: 'stream answered 403', RuleID: 'r1', RuleName: 'Broken one',
          EpisodeKey: 'b', OutPath: '', StartedAt: '2026-12-14T21:00:00Z', FinishedAt: '2026-12-14T21:00:05Z', SourceID: 'default' },
        { CaptureState: 'pending', Status: 'pending', Error: '', RuleID: 'r1', RuleName: 'Waiting one',
          EpisodeKey: 'c', OutPath: '', StartedAt: '2026-12-20T21:00:00Z', FinishedAt: null, SourceID: 'default' }],
      '/api/rules': [
        { ID: 'r1', Name: 'Old film', Type: 'ONCE', Enabled: true, ChannelID: 'news1', StreamURL: '',
          StartAt: '2026-01-01T20:00:00Z', EndAt: '2026-01-01T22:00:00Z', KeepLatestN: 0, SourceID: 'default' },
        { ID: 'r2', Name: 'Daily news', Type: 'CHANNEL_DAILY_TIME', Enabled: true, ChannelID: 'news1', StreamURL: '',
          LocalTimeMinutes: 1200, TimezoneID: 'UTC', KeepLatestN: 0, SourceID: 'default' }],
    };
    try {
      await waitLoaded(srv.base);
      const { page, context, problems } = await openPage(srv.base);
      await page.route((url) => Object.hasOwn(answers, url.pathname), (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify(answers[new URL(route.request().url()).pathname]) }));
      await page.reload();
      await page.getByRole('tab', { name: 'Library' }).click();
      const rows = page.locator('#library-rows');
      await rows.getByText('Stopped one').waitFor();
      const stateOf = (name) => rows.locator('tr', { hasText: name }).locator('.state');
      assert.equal(await stateOf('Stopped one').textContent(), 'Stopped');
      assert.doesNotMatch(await stateOf('Stopped one').getAttribute('class'), /failed/);
      assert.equal(await stateOf('Broken one').textContent(), 'Failed');
      assert.equal(await rows.locator('tr', { hasText: 'Waiting one' }).getByRole('button', { name: 'Cancel' }).count(), 1);
      // Opened on this machine (127.0.0.1), the folder can be shown.
      assert.equal(await rows.getByRole('button', { name: 'Show in folder' }).count(), 1);

      const banner = page.locator('#library-quota');
      await banner.waitFor();
      assert.match(await banner.textContent(), /paused.*123\.4 GB.*100 GB/);

      await page.getByRole('tab', { name: 'Recording Rules' }).click();
      const ruleRows = page.locator('#rule-rows');
      await ruleRows.getByText('Old film').waitFor();
      const old = ruleRows.locator('tr', { hasText: 'Old film' });
      assert.equal(await old.getByText('Done').count(), 1);
      assert.equal(await old.getByRole('button', { name: 'Pause' }).count(), 0);
      assert.equal(await ruleRows.locator('tr', { hasText: 'Daily news' }).getByRole('button', { name: 'Pause' }).count(), 1);
      // The channel by its name, not its guide id.
      assert.equal(await old.getByText('News One').count(), 1);
      await page.locator('#rules-quota').waitFor();
      assert.match(await page.locator('#rules-quota').textContent(), /123\.4 GB/);
      await shot(page, 'rules-quota-paused');

      // An action's error stays on screen through the next poll.
      await page.getByRole('tab', { name: 'Library' }).click();
      await page.route('**/reveal', (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'no desktop session\n' }));
      await rows.getByRole('button', { name: 'Show in folder' }).click();
      const msg = page.locator('#library-message');
      await msg.getByText('Failed: no desktop session').waitFor();
      await page.waitForResponse((r) => r.url().endsWith('/api/recordings'), { timeout: 30_000 }).catch(() => {});
      assert.equal(await msg.textContent(), 'Failed: no desktop session');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

// ---- figures on a large line-up ---------------------------------------------

describe('100k line-up', () => {
  test('first channel-table render and a search round-trip', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-lineup-'));
    const m3uPath = path.join(dir, 'big.m3u');
    const xmlPath = path.join(dir, 'big.xml');
    execFileSync(process.env.VELTRANO_LINEUP_FIXTURE, ['100000', m3uPath, xmlPath]);
    const srv = await startServer(['-playlist-features', '-m3u', m3uPath, '-xmltv', xmlPath]);
    try {
      await waitLoaded(srv.base);
      const { page, context } = await openPage(srv.base, '/', DESKTOP);
      const t0 = Date.now();
      await page.reload();
      await page.locator('#channel-rows tr[data-content-id]').nth(199).waitFor();
      const firstRender = Date.now() - t0;
      const firstPaint = await page.locator('#channel-table').getAttribute('data-render-ms');

      const t1 = Date.now();
      await page.getByLabel('Search channels').fill('news');
      await page.locator('#channel-table[data-state=ready][data-query="news"]').waitFor();
      const search = Date.now() - t1;
      const searchPaint = await page.locator('#channel-table').getAttribute('data-render-ms');
      console.log('# 100k line-up: ' +
        `first table render ${firstRender} ms (page load included; building the rows ${firstPaint} ms), ` +
        `search round-trip ${search} ms (200 ms typing pause included; building the rows ${searchPaint} ms)`);
      await page.screenshot({ path: path.join(SHOTS, 'channels-100k-desktop.png') });
      await context.close();
    } finally {
      await srv.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
