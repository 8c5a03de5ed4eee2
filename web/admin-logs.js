// Logs: the server's recent diagnostic lines, filtered, paused, downloaded.
import { api } from './admin-api.js';
import { $, setMessage, loadProblem, formatDateTime, single } from './admin-ui.js';
import { app } from './admin-state.js';

let entries = [];
let timer = null;

// The server's console prefix, which some messages carry; the page shows
// its own time instead, so each line has one.
const CONSOLE_STAMP = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

const what = (kind) => (kind === 'm3u' ? 'playlist' : 'guide');

// Log lines are written for diagnosis; the household reads these few in
// its own words.
const PLAIN = [
  [/^playlist refresh: failed to fetch (m3u|xmltv) source (.*?): (.*) \(keeping last-known-good\)$/,
    (m, kind, addr, err) => `kept the last good ${what(kind)} because ${addr} could not be loaded: ${err}`],
  [/^playlist refresh: failed to re-fetch (m3u|xmltv) source (.*?) after 304: (.*) \(keeping last-known-good\)$/,
    (m, kind, addr, err) => `kept the last good ${what(kind)} because ${addr} could not be loaded: ${err}`],
  [/^playlist refresh: failed to parse (m3u|xmltv) from (.*?): (.*) \(keeping last-known-good\)$/,
    (m, kind, addr, err) => `kept the last good ${what(kind)} because what ${addr} gave could not be used: ${err}`],
  [/^recording loop: recordings storage \((\d+) bytes\) exceeds configured quota \((\d+) bytes\).*$/,
    (m, used, quota) => `new recordings are paused: the recordings folder holds ${used} bytes, over the storage limit of ${quota} bytes`],
  [/ \(keeping last-known-good\)$/, () => ' (kept the last good playlist and guide)'],
];

function plainWords(message) {
  const text = message.replace(CONSOLE_STAMP, '');
  for (const [pattern, words] of PLAIN) {
    if (pattern.test(text)) return text.replace(pattern, words);
  }
  return text;
}

function lineOf(e) {
  const t = new Date(e.time);
  const time = Number.isNaN(t.getTime()) ? e.time : t.toLocaleTimeString();
  return `${time}  ${plainWords(e.message)}`;
}

function filteredText() {
  const needle = $('#logs-filter').value.trim().toLowerCase();
  return entries.map(lineOf).filter((l) => !needle || l.toLowerCase().includes(needle)).join('\n');
}

function render() {
  const box = $('#logs-text');
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
  const text = filteredText();
  box.textContent = text || (entries.length ? 'No lines match the filter.' : 'No log lines yet.');
  if (atBottom) box.scrollTop = box.scrollHeight;
}

export const loadLogs = single(async () => {
  try {
    const data = await api.get('/api/logs');
    entries = data.entries || [];
    $('#logs-started').textContent = data.startedAt ? `Server started ${formatDateTime(data.startedAt)}` : '';
    setMessage($('#logs-message'), '');
    render();
  } catch (err) {
    setMessage($('#logs-message'), loadProblem(err, 'the log'), 'error');
  }
});

// Every 3 s while the tab is open, the page visible and not paused.
function tick() {
  if (app.activeTab === 'logs' && document.visibilityState === 'visible' && !$('#logs-pause').checked) {
    loadLogs();
  }
}

export function initLogs() {
  $('#logs-filter').addEventListener('input', render);
  $('#logs-pause').addEventListener('change', tick);
  $('#logs-download').addEventListener('click', () => {
    const blob = new Blob([filteredText() + '\n'], { type: 'text/plain' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'veltrano-server-logs.txt';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  });
  if (!timer) timer = setInterval(tick, 3000);
}
