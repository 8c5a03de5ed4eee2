// Recordings → Library: what was recorded or is recording now.
import { api } from './admin-api.js';
import { $, el, setMessage, failed, loadProblem, formatDateTime, formatBytes, replaceRows, confirmInPage, single } from './admin-ui.js';
import { providerName } from './admin-providers.js';

const STATE_TEXT = {
  pending: 'Waiting',
  connecting: 'Connecting',
  recording: 'Recording',
  stalled: 'No data arriving',
  stopping: 'Stopping',
  failed: 'Failed',
  complete: 'Finished',
};

const fileUrl = (r) => `/api/recordings/${encodeURIComponent(r.RuleID)}/${encodeURIComponent(r.EpisodeKey)}`;
const baseName = (p) => (p || '').split(/[\\/]/).pop();

async function action(fn, doneText) {
  const msg = $('#library-message');
  try {
    await fn();
    setMessage(msg, doneText, 'ok');
  } catch (err) {
    failed(msg, err);
  }
  loadLibrary();
}

function recordingRow(r) {
  const state = r.CaptureState || r.Status;
  const done = r.Status !== 'pending';
  const buttons = [];
  if (done && r.OutPath) {
    buttons.push(el('a', { class: 'button secondary', href: `${fileUrl(r)}?download=1`, download: baseName(r.OutPath) }, 'Download'));
    const reveal = el('button', { type: 'button', class: 'secondary' }, 'Show in folder');
    reveal.addEventListener('click', () =>
      action(() => api.post(`${fileUrl(r)}/reveal`), 'The folder is open on the server\'s screen.'));
    buttons.push(reveal);
  }
  if (!done) {
    const stop = el('button', { type: 'button', class: 'secondary' }, 'Stop');
    stop.addEventListener('click', () => action(() => api.post(`${fileUrl(r)}/stop`), 'Stopping the recording…'));
    buttons.push(stop);
  } else {
    const del = el('button', { type: 'button', class: 'danger' }, 'Delete');
    del.addEventListener('click', async () => {
      if (!(await confirmInPage(`Delete the recording "${r.RuleName || r.EpisodeKey}" and its file?`, 'Delete'))) return;
      action(() => api.del(fileUrl(r)), 'Recording deleted.');
    });
    buttons.push(del);
  }
  const title = r.RuleName || r.SeriesKey || 'Recording';
  return el('tr', {},
    el('td', {}, title),
    el('td', { class: 'wide-only' }, providerName(r.SourceID)),
    el('td', {}, formatDateTime(r.StartedAt)),
    el('td', { class: 'wide-only' }, formatDateTime(r.FinishedAt || r.EndsAt)),
    el('td', {}, el('span', { class: `state ${r.Status}` }, STATE_TEXT[state] || state),
      r.Error ? el('div', { class: 'hint' }, r.Error) : null),
    el('td', { class: 'wide-only' }, baseName(r.OutPath), r.FileSizeBytes ? el('div', { class: 'hint' }, formatBytes(r.FileSizeBytes)) : null,
      partsHint(r)),
    el('td', {}, el('div', { class: 'row-actions' }, ...buttons)));
}

// A resumed capture not yet joined (or whose join failed) is kept in parts.
function partsHint(r) {
  const parts = r.Parts || [];
  if (!parts.length) return null;
  const names = [...parts, r.OutPath].map(baseName).join(', ');
  const text = r.Status === 'pending'
    ? `Resumed after a restart; joined when the capture ends: ${names}`
    : `Kept in ${parts.length + 1} parts: ${names}`;
  return el('div', { class: 'hint' }, text);
}

export const loadLibrary = single(async () => {
  const tbody = $('#library-rows');
  try {
    const list = (await api.get('/api/recordings')) || [];
    replaceRows(tbody, list.map(recordingRow), 'No recordings yet. Create a rule under Recording Rules.', 7);
    if ($('#library-message').classList.contains('error')) setMessage($('#library-message'), '');
  } catch (err) {
    replaceRows(tbody, [], loadProblem(err, 'recordings'), 7);
  }
});
