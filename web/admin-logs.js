// Logs: the server's recent diagnostic lines, filtered, paused, downloaded.
import { api } from './admin-api.js';
import { $, setMessage, loadProblem, formatDateTime, single } from './admin-ui.js';
import { app } from './admin-state.js';

let entries = [];
let timer = null;

function lineOf(e) {
  const t = new Date(e.time);
  const time = Number.isNaN(t.getTime()) ? e.time : t.toLocaleTimeString();
  return `${time}  ${e.message}`;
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
