// Recordings → Recording Rules: the new-rule form and the rule table.
import { api, query } from './admin-api.js';
import { $, $$, el, setMessage, failed, loadProblem, formatDateTime, replaceRows, confirmInPage, single } from './admin-ui.js';
import { getProviders, providerName, onProvidersChanged, loadProviders } from './admin-providers.js';
import { refreshQuotaBanners } from './admin-status.js';

const TYPE_TEXT = { SERIES: 'Series', CHANNEL_DAILY_TIME: 'Every day', ONCE: 'Once' };
let channelChoices = new Map();  // shown label -> { channelId, streamUrl }
let playlistCache = null;


function describeWhen(r) {
  if (r.Type === 'CHANNEL_DAILY_TIME') {
    const m = Number(r.LocalTimeMinutes || 0);
    const here = Intl.DateTimeFormat().resolvedOptions().timeZone;
    const zone = r.TimezoneID && r.TimezoneID !== here ? ` (${r.TimezoneID})` : '';
    // The browser's own way of writing a time of day, as everywhere else.
    const clock = new Date(Date.UTC(2000, 0, 1, Math.floor(m / 60), m % 60))
      .toLocaleTimeString(undefined, { timeZone: 'UTC', timeStyle: 'short' });
    return `at ${clock}${zone}`;
  }
  if (r.Type === 'ONCE') return `${formatDateTime(r.StartAt)} – ${formatDateTime(r.EndAt)}`;
  return `Whenever "${r.SeriesKey}" airs`;
}

// Channel names for the rule table: rules keep the guide id and the stream,
// households know the name. Read from the served playlist at most every
// few minutes.
let namesCache = { at: 0, byStream: new Map(), byGuideId: new Map() };
async function channelNames() {
  if (Date.now() - namesCache.at < 5 * 60 * 1000) return namesCache;
  try {
    const entries = ((await api.get('/api/playlist')) || {}).Entries || [];
    const byStream = new Map();
    const byGuideId = new Map();
    for (const e of entries) {
      if (e.StreamURL && !byStream.has(e.StreamURL)) byStream.set(e.StreamURL, e.Name);
      if (e.TvgID && !byGuideId.has(e.TvgID)) byGuideId.set(e.TvgID, e.Name);
    }
    namesCache = { at: Date.now(), byStream, byGuideId };
  } catch {
    // Names are a courtesy; the ids still show.
  }
  return namesCache;
}

function channelLabel(r, names) {
  return names.byStream.get(r.StreamURL) || names.byGuideId.get(r.ChannelID) || r.ChannelID || '';
}

// A one-off rule whose time has passed has nothing left to do.
const expiredOnce = (r) => r.Type === 'ONCE' && r.EndAt && new Date(r.EndAt).getTime() < Date.now();

function ruleRow(r, names) {
  const done = expiredOnce(r);
  const toggle = el('button', { type: 'button', class: 'secondary', hidden: done }, r.Enabled ? 'Pause' : 'Resume');
  toggle.addEventListener('click', async () => {
    try {
      await api.patch(`/api/rules/${encodeURIComponent(r.ID)}`, { enabled: !r.Enabled });
    } catch (err) {
      failed($('#rules-message'), err);
    }
    loadRules();
  });
  const del = el('button', { type: 'button', class: 'danger', 'aria-label': `Delete rule ${r.Name}` }, 'Delete');
  del.addEventListener('click', async () => {
    if (!(await confirmInPage(`Delete the rule "${r.Name}"? Its recordings stay in the library.`, 'Delete rule'))) return;
    try {
      await api.del(`/api/rules/${encodeURIComponent(r.ID)}`);
      setMessage($('#rules-message'), `Rule "${r.Name}" deleted.`, 'ok');
    } catch (err) {
      failed($('#rules-message'), err);
    }
    loadRules();
  });
  return el('tr', { class: r.Enabled ? '' : 'is-hidden' },
    el('td', {}, r.Name, done ? el('div', { class: 'hint' }, 'Done') : (r.Enabled ? null : el('div', { class: 'hint' }, 'Paused'))),
    el('td', {}, el('div', {}, TYPE_TEXT[r.Type] || r.Type), el('div', { class: 'hint' }, describeWhen(r))),
    el('td', { class: 'wide-only', title: r.ChannelID || '' }, channelLabel(r, names)),
    el('td', { class: 'wide-only' }, providerName(r.SourceID)),
    el('td', { class: 'wide-only' }, r.KeepLatestN ? `Latest ${r.KeepLatestN}` : 'All'),
    el('td', {}, el('div', { class: 'row-actions' }, toggle, del)));
}

export const loadRules = single(async () => {
  try {
    const rules = (await api.get('/api/rules')) || [];
    const names = await channelNames();
    replaceRows($('#rule-rows'), rules.map((r) => ruleRow(r, names)), 'No rules yet. Create one above.', 6);
    refreshQuotaBanners();
  } catch (err) {
    replaceRows($('#rule-rows'), [], loadProblem(err, 'recording rules'), 6);
  }
});

function showTypeFields() {
  const type = $('#rule-type').value;
  for (const f of $$('[data-rule-type]')) f.hidden = f.dataset.ruleType !== type;
}

// Which guide each provider's recordings follow, and a way to read it again.
function showGuides(list) {
  const rows = list.map((p) => {
    const when = p.guideFetchedAt
      ? new Date(p.guideFetchedAt).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hour12: false })
      : null;
    const text = when ? `${p.name}: recordings use the guide from ${when}` : `${p.name}: no guide read yet`;
    const button = el('button', { type: 'button', class: 'secondary', 'aria-label': `Refresh the guide of ${p.name}` },
      'Refresh now');
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        await api.post(`/api/recording/providers/${encodeURIComponent(p.id)}/refresh`, {});
        setMessage($('#rules-message'), `The guide of ${p.name} was read again.`, 'ok');
      } catch (err) {
        failed($('#rules-message'), err);
      }
      button.disabled = false;
      loadProviders();
    });
    return el('div', { class: 'row-actions' }, el('span', {}, text), p.guideError ? el('span', { class: 'state failed' }, p.guideError) : null, button);
  });
  $('#rule-guides').replaceChildren(...rows);
  $('#rule-guides').hidden = rows.length === 0;
}

function fillProviders(list) {
  const select = $('#rule-provider');
  const keep = select.value;
  select.replaceChildren(...(list.length ? list : [{ id: 'default', name: 'Default provider' }])
    .map((p) => el('option', { value: p.id, selected: p.id === keep }, p.name)));
}

// Channel suggestions come from the editor's search, or from the served
// playlist on servers without it.
async function searchChannels(text) {
  let found = [];
  try {
    const list = await api.get(`/api/channels${query({ type: 'live', q: text, limit: 20 })}`);
    found = (list || []).map((c) => ({
      name: c.delta && c.delta.DisplayName != null ? c.delta.DisplayName : c.Name,
      channelId: (c.delta && c.delta.EpgID) || c.TvgID || c.ContentID,
      streamUrl: c.StreamURL,
    }));
  } catch (err) {
    if (!err.missing) return;
    if (!playlistCache) {
      try { playlistCache = (await api.get('/api/playlist')).Entries || []; } catch { playlistCache = []; }
    }
    const needle = text.toLowerCase();
    found = playlistCache.filter((e) => e.ContentType === 'live' && e.Name.toLowerCase().includes(needle)).slice(0, 20)
      .map((e) => ({ name: e.Name, channelId: e.TvgID || e.ContentID, streamUrl: e.StreamURL }));
  }
  channelChoices = new Map(found.map((c) => [c.name, c]));
  $('#rule-channel-options').replaceChildren(...found.map((c) => el('option', { value: c.name })));
}

function chosenChannel() {
  const text = $('#rule-channel').value.trim();
  return channelChoices.get(text) || { channelId: text, streamUrl: '' };
}

async function createRule(ev) {
  ev.preventDefault();
  const msg = $('#rule-message');
  const type = $('#rule-type').value;
  const ch = chosenChannel();
  const body = {
    name: $('#rule-name').value.trim(),
    type,
    sourceId: $('#rule-provider').value,
    channelId: ch.channelId,
    streamUrl: $('#rule-stream').value.trim() || ch.streamUrl,
    keepLatestN: Number($('#rule-keep').value || 0),
  };
  if (type === 'SERIES') body.seriesKey = $('#rule-series').value.trim();
  if (type === 'CHANNEL_DAILY_TIME') {
    const [h, m] = ($('#rule-time').value || '00:00').split(':').map(Number);
    body.localTimeMinutes = h * 60 + m;
    body.timezoneId = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  }
  if (type === 'ONCE') {
    const start = $('#rule-start').value;
    const end = $('#rule-end').value;
    if (start) body.startAt = new Date(start).toISOString();
    if (end) body.endAt = new Date(end).toISOString();
  }
  if (!body.name) {
    setMessage(msg, 'Give the rule a name.', 'error');
    $('#rule-name').focus();
    return;
  }
  try {
    await api.post('/api/rules', body);
    setMessage(msg, `Rule "${body.name}" created.`, 'ok');
    $('#rule-form').reset();
    showTypeFields();
  } catch (err) {
    failed(msg, err);
  }
  loadRules();
}

export function initRules() {
  $('#rule-type').addEventListener('change', showTypeFields);
  showTypeFields();
  let debounce = null;
  $('#rule-channel').addEventListener('input', (ev) => {
    const text = ev.target.value.trim();
    const picked = channelChoices.get(text);
    if (picked && !$('#rule-stream').value) $('#rule-stream').value = picked.streamUrl;
    clearTimeout(debounce);
    if (text.length >= 2 && !picked) debounce = setTimeout(() => searchChannels(text), 250);
  });
  $('#rule-form').addEventListener('submit', createRule);
  onProvidersChanged(fillProviders);
  onProvidersChanged(showGuides);
  fillProviders(getProviders());
  showGuides(getProviders());
}
