// Channel numbers: pick a numbering preset (and a local area where the
// preset has local stations), preview it, apply it.
import { api, query } from './admin-api.js';
import { $, el, setMessage, failed, loadProblem, single } from './admin-ui.js';
import { pushUndo } from './admin-undo.js';

let presets = [];
let markets = {};
let loaded = false;

export function showNumbering(on) { $('#numbering').hidden = !on; }

function selectedPreset() { return presets.find((p) => p.id === $('#numbering-preset').value); }

function renderMarkets(selectedMarket) {
  const p = selectedPreset();
  const list = p && p.localMarkets ? markets[p.localMarkets] || [] : [];
  $('#numbering-market-field').hidden = list.length === 0;
  $('#numbering-market').replaceChildren(
    el('option', { value: '' }, 'Choose your area'),
    ...list.map((m) => el('option', { value: m.id, selected: m.id === selectedMarket }, m.name)));
}

export const loadNumbering = single(async () => {
  const msg = $('#numbering-message');
  try {
    const data = await api.get('/api/numbering/presets');
    presets = data.presets || [];
    markets = data.markets || {};
    const select = $('#numbering-preset');
    // Keep the household's pending choice while polling.
    const current = loaded ? select.value : data.selected;
    select.replaceChildren(...presets.map((p) =>
      el('option', { value: p.id, selected: p.id === current },
        p.id === 'source' ? 'Numbers from the playlist' : p.label)));
    renderMarkets(data.selectedMarket || '');
    const s = data.suggested;
    $('#numbering-suggestion').textContent = s && s.presetId !== data.selected
      ? `Suggested: ${s.label}. ${s.reason || ''}` : '';
    if (!data.ready) setMessage(msg, 'Loading playlist and guide…');
    loaded = true;
  } catch (err) {
    setMessage(msg, loadProblem(err, 'numbering presets'), 'error');
  }
});

async function preview() {
  const msg = $('#numbering-message');
  const p = selectedPreset();
  if (!p) return;
  try {
    const r = await api.get(`/api/numbering/preview${query({ preset: p.id, market: $('#numbering-market').value })}`);
    $('#numbering-preview').hidden = false;
    if (p.id === 'source') {
      $('#numbering-summary').textContent = 'Channels keep the numbers from your playlist.';
    } else {
      $('#numbering-summary').textContent =
        `${r.matched.toLocaleString()} channels get their usual number, ${r.unmatched.toLocaleString()} others are numbered ` +
        `from ${r.unmatchedStart}, and ${r.manualKept.toLocaleString()} keep the number you gave them.` +
        (r.needsMarket ? ' Choose your area to number local stations.' : '');
    }
    // A number given to several channels is marked, so the household sees
    // the clash before applying it.
    const shared = new Map((r.duplicates || []).map((d) => [d.number, d.names || []]));
    $('#numbering-samples').replaceChildren(...(r.samples || []).map((s) => {
      const others = shared.get(s.number);
      if (!others) return el('li', { value: String(s.number) }, s.name);
      return el('li', { value: String(s.number), class: 'duplicate' }, s.name,
        el('span', { class: 'duplicate-note' }, ` — number shared with ${others.filter((n) => n !== s.name).join(', ') || 'another channel'}`));
    }));
    $('#numbering-duplicates').textContent = shared.size
      ? `${shared.size.toLocaleString()} number${shared.size === 1 ? ' is' : 's are'} given to more than one channel (marked below).`
      : '';
    setMessage(msg, '');
  } catch (err) {
    failed(msg, err);
  }
}

async function apply(onChanged) {
  const msg = $('#numbering-message');
  const p = selectedPreset();
  if (!p) return;
  const body = { presetId: p.id };
  if (!$('#numbering-market-field').hidden) body.marketId = $('#numbering-market').value;
  try {
    const before = await api.get('/api/numbering');
    await api.put('/api/numbering', body);
    setMessage(msg, p.id === 'source' ? 'Using the playlist\'s own numbers.' : `Now numbering as ${p.label}.`, 'ok');
    // A preset renumbers every channel at once, so it can be taken back
    // with the editor's Undo like any other change.
    pushUndo({
      kind: 'numbering',
      revert: async () => {
        await api.put('/api/numbering', { presetId: before.presetId || 'source', marketId: before.marketId || '' });
        $('#numbering-preset').value = before.presetId || 'source';
        renderMarkets(before.marketId || '');
        $('#numbering-preview').hidden = true;
        setMessage(msg, '');
      },
    });
    await onChanged();
  } catch (err) {
    failed(msg, err);
  }
}

export function initNumbering(onChanged) {
  $('#numbering-preset').addEventListener('change', () => {
    renderMarkets('');
    $('#numbering-preview').hidden = true;
  });
  $('#numbering-preview-btn').addEventListener('click', preview);
  $('#numbering-apply').addEventListener('click', () => apply(onChanged));
}
