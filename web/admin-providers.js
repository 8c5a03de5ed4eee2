// Recording providers: shared list (rules and library name them) and the
// Settings section that lists, edits, adds and removes them.
import { api } from './admin-api.js';
import { $, el, setMessage, failed, loadProblem, formatDateTime, replaceRows, confirmInPage, single } from './admin-ui.js';

let providers = [];
const listeners = [];

export const getProviders = () => providers;
export function providerName(id) {
  const p = providers.find((x) => x.id === (id || 'default'));
  return p ? p.name : id || '';
}
export function onProvidersChanged(fn) { listeners.push(fn); }

// Any provider besides the built-in one means recordings were set up.
export const hasOwnProviders = () => providers.some((p) => p.id !== 'default');

function editProvider(p) {
  $('#provider-id').value = p ? p.id : '';
  $('#provider-name').value = p ? p.name : '';
  $('#provider-epg').value = p ? p.epgUrl || '' : '';
  $('#provider-max').value = p ? String(p.maxConcurrentRecordings ?? 0) : '1';
  $('#provider-form-title').textContent = p ? `Change ${p.name}` : 'New provider';
  $('#provider-save').textContent = p ? 'Save provider' : 'Add provider';
  $('#provider-cancel').hidden = !p;
  setMessage($('#provider-form-message'), '');
  if (p) $('#provider-name').focus();
}

function providerRow(p) {
  const edit = el('button', { type: 'button', class: 'secondary', 'aria-label': `Change ${p.name}` }, 'Change');
  edit.addEventListener('click', () => editProvider(p));
  const buttons = [edit];
  if (p.id !== 'default') {
    const remove = el('button', { type: 'button', class: 'danger', 'aria-label': `Remove ${p.name}` }, 'Remove');
    remove.addEventListener('click', async () => {
      if (!(await confirmInPage(`Remove the provider ${p.name}?`, 'Remove'))) return;
      try {
        await api.del(`/api/recording/providers/${encodeURIComponent(p.id)}`);
        setMessage($('#providers-message'), `${p.name} removed.`, 'ok');
      } catch (err) {
        failed($('#providers-message'), err);
      }
      loadProviders();
    });
    buttons.push(remove);
  }
  const status = p.guideError
    ? el('span', { class: 'state failed' }, p.guideError)
    : p.guideFetchedAt ? `Guide loaded ${formatDateTime(p.guideFetchedAt)}` : (p.epgUrl ? 'Guide not loaded yet' : 'No guide');
  return el('tr', {},
    el('td', {}, p.name, p.guideError ? el('div', { class: 'phone-only state failed' }, p.guideError) : null),
    el('td', { class: 'wide-only' }, el('span', { class: 'hint' }, p.epgUrl || (p.id === 'default' ? 'Follows the playlist\'s guide' : 'None'))),
    el('td', {}, p.maxConcurrentRecordings ? String(p.maxConcurrentRecordings) : 'No limit'),
    el('td', { class: 'wide-only' }, status),
    el('td', {}, el('div', { class: 'row-actions' }, ...buttons)));
}

export const loadProviders = single(async () => {
  try {
    providers = (await api.get('/api/recording/providers')) || [];
    replaceRows($('#provider-rows'), providers.map(providerRow), 'No providers yet.', 5);
  } catch (err) {
    providers = [];
    replaceRows($('#provider-rows'), [], loadProblem(err, 'recording providers'), 5);
  }
  for (const fn of listeners) fn(providers);
});

// A readable, valid id from the name for a new provider.
function newId(name) {
  const base = name.toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40) || 'provider';
  let id = base;
  for (let i = 2; providers.some((p) => p.id === id); i++) id = `${base}-${i}`;
  return id;
}

export function initProviders() {
  $('#provider-cancel').addEventListener('click', () => editProvider(null));
  $('#provider-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const msg = $('#provider-form-message');
    const name = $('#provider-name').value.trim();
    if (!name) {
      setMessage(msg, 'Give the provider a name.', 'error');
      return;
    }
    const id = $('#provider-id').value || newId(name);
    const max = Number($('#provider-max').value || 0);
    try {
      await api.put(`/api/recording/providers/${encodeURIComponent(id)}`, {
        name, epgUrl: $('#provider-epg').value.trim(), maxConcurrentRecordings: max,
      });
      editProvider(null);
      setMessage($('#providers-message'), `${name} saved.`, 'ok');
    } catch (err) {
      failed(msg, err);
    }
    loadProviders();
  });
}
