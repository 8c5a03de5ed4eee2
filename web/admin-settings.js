// Settings: playlist and guide addresses, extra guide sources, recording
// format, storage limit.
// (Recording providers live in their own module.)
import { api, saveSource } from './admin-api.js';
import { $, el, setMessage, failed, loadProblem, single, formatDateTime, replaceRows } from './admin-ui.js';
import { app } from './admin-state.js';
import { loadProviders } from './admin-providers.js';
import { refreshStatus } from './admin-status.js';

const GB = 1e9;
let edited = new Set();  // forms the household is typing in are not overwritten by polling

const loadSource = single(async () => {
  if (!app.playlistFeatures || edited.has('source')) return;
  try {
    const s = await api.get('/api/config/source');
    // Typing that began while the answer was on its way is kept.
    if (!edited.has('source')) {
      $('#source-m3u').value = s.m3uUrl || '';
      $('#source-xmltv').value = s.xmltvUrl || '';
    }
    showRefreshOutcome(s.lastRefresh);
  } catch (err) {
    setMessage($('#source-message'), loadProblem(err, 'the playlist settings'), 'error');
  }
});

// The last refresh stays visible in Settings until a later one succeeds.
function showRefreshOutcome(r) {
  const msg = $('#source-message');
  if (r && !r.ok) {
    setMessage(msg, `The last refresh failed (${formatDateTime(r.at)}): ${r.reason}. The channels shown are the last ones that loaded.`, 'error');
  } else if (msg.dataset.from === 'refresh') {
    setMessage(msg, '');
  }
  msg.dataset.from = r && !r.ok ? 'refresh' : '';
}

// Extra guides: the built-in catalogue (switched on and off) and guides
// added by address (removed). Changes take effect at the next reload.
const loadGuideSources = single(async () => {
  if (!app.playlistFeatures) return;
  try {
    const list = (await api.get('/api/epg/sources')) || [];
    const rows = list.map((s) => {
      const label = s.id ? `${s.name}${s.countryCode ? ` (${s.countryCode})` : ''}` : s.name;
      const action = s.id
        ? el('button', { type: 'button', class: 'secondary', 'aria-label': `${s.active ? 'Stop using' : 'Use'} ${s.name}`,
          onclick: () => changeGuideSource(s.active ? { remove: s.url } : { id: s.id }) }, s.active ? 'Stop using' : 'Use')
        : el('button', { type: 'button', class: 'secondary', 'aria-label': `Remove ${s.name}`,
          onclick: () => changeGuideSource({ remove: s.url }) }, 'Remove');
      return el('tr', {},
        el('td', { title: s.description || '' }, label),
        el('td', { class: 'url' }, s.url),
        el('td', {}, s.active ? 'Yes' : 'No'),
        el('td', {}, action));
    });
    replaceRows($('#guide-sources-rows'), rows, 'No guide sources.', 4);
  } catch (err) {
    setMessage($('#guide-source-message'), loadProblem(err, 'guide sources'), 'error');
  }
});

async function changeGuideSource(change) {
  const msg = $('#guide-source-message');
  try {
    if (change.remove) {
      await api.del(`/api/epg/sources/remove?url=${encodeURIComponent(change.remove)}`);
    } else {
      await api.post('/api/epg/sources', change);
    }
    setMessage(msg, 'Saved. The guides change at the next reload of the playlist.', 'ok');
  } catch (err) {
    failed(msg, err);
  }
  loadGuideSources();
}

const loadFormat = single(async () => {
  if (edited.has('format')) return;
  try {
    const c = await api.get('/api/config/recording');
    if (edited.has('format')) return;
    $('#format-container').value = c.container || 'ts';
    $('#format-height').value = String(c.maxHeight || 0);
    $('#format-audio').value = c.audioLanguage || '';
    setMessage($('#format-message'), '');
  } catch (err) {
    setMessage($('#format-message'), loadProblem(err, 'recording format settings'), 'error');
  }
});

const loadQuota = single(async () => {
  if (edited.has('quota')) return;
  try {
    const r = await api.get('/api/config/retention');
    if (edited.has('quota')) return;
    const gb = Number(r.storageQuotaBytes || 0) / GB;
    $('#quota-gb').value = String(Math.round(gb * 1000) / 1000);
    setMessage($('#quota-message'), '');
  } catch (err) {
    setMessage($('#quota-message'), loadProblem(err, 'a storage limit'), 'error');
  }
});

// Which channels play from a backup stream and which are down, as the last
// health checks found them.
const loadStreamHealth = single(async () => {
  if (!app.playlistFeatures) return;
  const summary = $('#health-summary');
  const tbody = $('#health-rows');
  try {
    const h = await api.get('/api/stream-health');
    if (!h.enabled) {
      setMessage(summary, 'Stream checks are off. Start the server with -stream-health-checks to let channels ' +
        'switch to a backup stream when their own stops working (this uses provider connections).');
      replaceRows(tbody, [], 'Not checked.', 3);
      return;
    }
    const last = h.lastRound;
    let text = h.running ? 'Checking streams now. ' : '';
    if (last) {
      text += `Last check ${formatDateTime(last.finishedAt)}: ${last.groups} channel(s), ` +
        `${last.onBackup} on a backup stream, ${last.down} not answering.`;
    } else if (!h.running) {
      text += 'Streams are checked after each playlist refresh.';
    }
    setMessage(summary, text.trim());
    const rows = (h.channels || []).map((c) => el('tr', {},
      el('td', {}, c.name || c.contentId),
      el('td', {}, c.state === 'backup'
        ? `Backup stream ${c.backup}`
        : `No stream answers (${c.consecutiveFailures} check${c.consecutiveFailures === 1 ? '' : 's'} in a row)`),
      el('td', {}, formatDateTime(c.since))));
    replaceRows(tbody, rows, 'Every checked channel plays from its own stream.', 3);
  } catch (err) {
    if (err.missing) return;
    setMessage(summary, loadProblem(err, 'stream health'), 'error');
  }
});

export async function loadSettings() {
  await Promise.all([loadProviders(), loadSource(), loadGuideSources(), loadFormat(), loadQuota(), loadStreamHealth()]);
}

function track(formId, key) {
  $(formId).addEventListener('input', () => edited.add(key));
}

export function initSettings() {
  track('#source-form', 'source');
  track('#format-form', 'format');
  track('#quota-form', 'quota');

  $('#source-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const msg = $('#source-message');
    const m3uUrl = $('#source-m3u').value.trim();
    const xmltvUrl = $('#source-xmltv').value.trim();
    setMessage(msg, 'Loading your playlist and guide…');
    try {
      const outcome = await saveSource(m3uUrl, xmltvUrl);
      edited.delete('source');
      if (outcome.ok) {
        setMessage(msg, 'Saved. The playlist and guide were reloaded.', 'ok');
        msg.dataset.from = '';
      } else {
        showRefreshOutcome(outcome);
      }
      refreshStatus();
    } catch (err) {
      failed(msg, err);
    }
  });

  $('#guide-source-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const url = $('#guide-source-url').value.trim();
    if (!url) {
      setMessage($('#guide-source-message'), 'Enter the address of an XMLTV guide.', 'error');
      return;
    }
    await changeGuideSource({ url });
    if (!$('#guide-source-message').classList.contains('error')) $('#guide-source-url').value = '';
  });

  $('#format-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const msg = $('#format-message');
    try {
      await api.post('/api/config/recording', {
        container: $('#format-container').value,
        maxHeight: Number($('#format-height').value),
        audioLanguage: $('#format-audio').value.trim(),
      });
      edited.delete('format');
      setMessage(msg, 'Saved. New recordings use this format.', 'ok');
    } catch (err) {
      failed(msg, err);
    }
  });

  $('#quota-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const msg = $('#quota-message');
    const gb = Number($('#quota-gb').value || 0);
    if (!Number.isFinite(gb) || gb < 0) {
      setMessage(msg, 'Enter a number of gigabytes, or 0 for no limit.', 'error');
      return;
    }
    try {
      await api.post('/api/config/retention', { storageQuotaBytes: Math.round(gb * GB) });
      edited.delete('quota');
      setMessage(msg, gb ? `Saved. New recordings pause above ${gb} GB.` : 'Saved. No storage limit.', 'ok');
    } catch (err) {
      failed(msg, err);
    }
  });
}
