// Recordings → Library: what was recorded or is recording now.
import { api } from './admin-api.js';
import { refreshQuotaBanners } from './admin-status.js';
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

// "Show in folder" opens a window on the server's screen, which only helps
// someone sitting at that machine.
const onServerMachine = () => ['localhost', '127.0.0.1', '[::1]', '::1'].includes(location.hostname);

// A stop by the household ends the recording as the store's failed state
// with this text; it is no fault and is shown as such.
const stoppedByUser = (r) => r.Status === 'failed' && /stopped by user/i.test(r.Error || '');

const fileUrl = (r) => `/api/recordings/${encodeURIComponent(r.RuleID)}/${encodeURIComponent(r.EpisodeKey)}`;
const baseName = (p) => (p || '').split(/[\\/]/).pop();

// The outcome of an action stays until the next action, polling or not.
async function action(fn, doneText) {
  const msg = $('#library-message');
  setMessage(msg, '');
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
    if (onServerMachine()) {
      const reveal = el('button', { type: 'button', class: 'secondary' }, 'Show in folder');
      reveal.addEventListener('click', () =>
        action(() => api.post(`${fileUrl(r)}/reveal`), 'The folder is open on this computer\'s screen.'));
      buttons.push(reveal);
    }
  }
  if (!done) {
    // A recording that has not started yet is called off, not stopped.
    const waiting = state === 'pending';
    const stop = el('button', { type: 'button', class: 'secondary' }, waiting ? 'Cancel' : 'Stop');
    stop.addEventListener('click', () => action(() => api.post(`${fileUrl(r)}/stop`),
      waiting ? 'Recording cancelled.' : 'Stopping the recording…'));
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
  const stopped = stoppedByUser(r);
  const stateClass = stopped ? 'stopped' : r.Status;
  const stateText = stopped ? 'Stopped' : (STATE_TEXT[state] || state);
  const note = stopped ? null : r.Error;
  return el('tr', {},
    el('td', {}, title),
    el('td', { class: 'wide-only' }, providerName(r.SourceID)),
    el('td', {}, formatDateTime(r.StartedAt)),
    el('td', { class: 'wide-only' }, formatDateTime(r.FinishedAt || r.EndsAt)),
    el('td', {}, el('span', { class: `state ${stateClass}` }, stateText),
      note ? el('div', { class: 'hint' }, note) : null),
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
    refreshQuotaBanners();
  } catch (err) {
    replaceRows(tbody, [], loadProblem(err, 'recordings'), 7);
  }
});
