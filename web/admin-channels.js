// Playlist editor → Channels: categories, quick filters, the channel table,
// bulk changes and undo. Every change is saved at once.
import { api, query } from './admin-api.js';
import { $, $$, el, setMessage, failed, loadProblem, confirmInPage, replaceRows, single } from './admin-ui.js';
import { app } from './admin-state.js';
import { refreshStatus } from './admin-status.js';
import { showNumbering, loadNumbering } from './admin-numbering.js';
import { pushUndo, popUndo } from './admin-undo.js';

const PAGE = 200;
const LOADING_TEXT = 'Loading playlist and guide…';
const FAILED_TEXT = 'Could not load playlist and guide. Check their addresses in Settings.';

const view = {
  type: 'live',
  category: '',
  tags: '',
  query: '',
  visibility: '',
  offset: 0,
  total: 0,
  rows: [],
  categories: [],
  selection: new Set(),
};
const STAR_TITLE = 'Playlist favourite: marked in the playlist served to players and apps. ' +
  'The favourites chosen in the companion apps are a separate list.';

const displayName = (r) => (r.delta && r.delta.DisplayName != null ? r.delta.DisplayName : r.Name);
const displayGroup = (r) => (r.delta && r.delta.GroupTitle != null ? r.delta.GroupTitle : r.Group);
const categoryLabel = (name) => (name === '' ? 'No category' : name);


function sectionMessage(text, kind) { setMessage($('#channels-message'), text, kind); }

// ---- changes -------------------------------------------------------------

async function patchChannels(changes) {
  const res = await api.post('/api/channels/patch', { changes });
  if (res && res.undo && Object.keys(res.undo).length) pushUndo({ kind: 'patch', undo: res.undo });
  return res;
}

async function runChange(fn, doneText) {
  try {
    await fn();
    if (doneText) sectionMessage(doneText, 'ok');
  } catch (err) {
    failed($('#channels-message'), err);
  }
  await Promise.all([loadCategories(), loadChannels()]);
  refreshStatus();
}

async function undo() {
  const step = popUndo();
  if (!step) return;
  await runChange(async () => {
    if (step.kind === 'patch') {
      await api.post('/api/channels/patch', { changes: step.undo });
    } else if (step.kind === 'categories') {
      await api.put(`/api/editor/categories/${encodeURIComponent(step.type)}`, { hidden: step.hidden });
    } else if (step.revert) {
      await step.revert();
    }
  }, 'Change undone.');
}

async function setCategoriesHidden(names, hidden) {
  const res = await api.post('/api/editor/categories', { type: view.type, names, hidden });
  if (res && res.undo) pushUndo({ kind: 'categories', type: res.undo.type, hidden: res.undo.hidden || [] });
}

function listedCategories() {
  const needle = $('#category-search').value.trim().toLowerCase();
  return view.categories.filter((c) => !needle || categoryLabel(c.name).toLowerCase().includes(needle));
}

async function bulkCategories(mode) {
  const listed = listedCategories();
  if (listed.length === 0) return;
  const names = listed.map((c) => c.name);
  if (mode === 'keep') {
    const others = view.categories.filter((c) => !names.includes(c.name));
    const ok = await confirmInPage(
      `Hide ${others.length} other ${others.length === 1 ? 'category' : 'categories'} and keep only the ${listed.length} listed?`,
      'Hide the others');
    if (!ok) return;
    await runChange(async () => {
      const before = view.categories.filter((c) => c.hidden).map((c) => c.name);
      await api.put(`/api/editor/categories/${encodeURIComponent(view.type)}`, { hidden: others.map((c) => c.name) });
      pushUndo({ kind: 'categories', type: view.type, hidden: before });
    }, `Kept ${listed.length} ${listed.length === 1 ? 'category' : 'categories'}.`);
    return;
  }
  const hidden = mode === 'hide';
  if (hidden && listed.length > 20 &&
      !(await confirmInPage(`Hide all ${listed.length} listed categories?`, 'Hide them'))) return;
  await runChange(() => setCategoriesHidden(names, hidden),
    `${hidden ? 'Hid' : 'Showed'} ${listed.length} ${listed.length === 1 ? 'category' : 'categories'}.`);
}

async function bulkChannels(action) {
  const ids = [...view.selection];
  if (ids.length === 0) return;
  if (ids.length > 500 && !(await confirmInPage(`Change ${ids.length} channels?`))) return;
  await runChange(async () => {
    const res = await api.post('/api/channels/bulk', { contentIds: ids, action });
    if (res && res.undo && Object.keys(res.undo).length) pushUndo({ kind: 'patch', undo: res.undo });
    view.selection.clear();
  }, 'Saved.');
}

function currentFilter() {
  const f = { type: view.type };
  if (view.query) f.query = view.query;
  if (view.category) f.category = view.category;
  if (view.tags) f.tags = view.tags.split(',');
  return f;
}

async function hideOthers() {
  if (!view.query && !view.category && !view.tags) {
    sectionMessage('Search, pick a category or a quick filter first: everything that doesn\'t match will be hidden.', 'error');
    return;
  }
  const ok = await confirmInPage(
    `Hide every channel that doesn't match the current search or filter? ${view.total.toLocaleString()} matching channels stay shown.`,
    'Hide everything else');
  if (!ok) return;
  await runChange(async () => {
    const res = await api.post('/api/channels/bulk', { filter: currentFilter(), others: true, action: 'hide' });
    if (res && res.undo && Object.keys(res.undo).length) pushUndo({ kind: 'patch', undo: res.undo });
  }, 'Everything else is hidden.');
}

// ---- categories ------------------------------------------------------------

function renderCategories() {
  const list = $('#category-list');
  const listed = listedCategories();
  list.replaceChildren(...listed.map((c) => {
    const id = `cat-${view.type}-${view.categories.indexOf(c)}`;
    const box = el('input', { type: 'checkbox', id, checked: !c.hidden });
    box.addEventListener('change', () =>
      runChange(() => setCategoriesHidden([c.name], !box.checked),
        `${box.checked ? 'Showing' : 'Hid'} ${categoryLabel(c.name)}.`));
    const pick = el('button', {
      type: 'button', class: 'link',
      'aria-label': `Show only channels of ${categoryLabel(c.name)}`,
      'aria-pressed': String(view.category === c.name),
    }, view.category === c.name ? 'All' : 'View');
    pick.addEventListener('click', () => {
      view.category = view.category === c.name ? '' : c.name;
      view.offset = 0;
      renderCategories();
      loadChannels();
    });
    return el('li', { class: view.category === c.name ? 'selected' : '' },
      el('label', { for: id }, box, el('span', { class: 'cat-name' }, categoryLabel(c.name))),
      el('span', { class: 'count' }, `${c.visible}/${c.count}`),
      pick);
  }));
  if (listed.length === 0) {
    list.replaceChildren(el('li', { class: 'hint' }, view.categories.length ? 'No categories match.' : 'No categories yet.'));
  }
}

export const loadCategories = single(async () => {
  try {
    const data = await api.get(`/api/editor/categories${query({ type: view.type })}`);
    view.categories = data.categories || [];
    $('#categories-summary').textContent = data.loading ? LOADING_TEXT :
      `${data.visible.toLocaleString()} of ${data.total.toLocaleString()} channels shown · ` +
      `${data.hiddenCategories} hidden ${data.hiddenCategories === 1 ? 'category' : 'categories'}`;
    renderCategories();
  } catch (err) {
    view.categories = [];
    $('#category-list').replaceChildren();
    $('#categories-summary').textContent = loadProblem(err, 'categories');
  }
});

const loadQuickFilters = single(async () => {
  const box = $('#quick-filters');
  try {
    const data = await api.get('/api/channels/filters');
    const options = (data.Options || []).filter((o) => o.Count > 0);
    box.replaceChildren(...options.map((o) => {
      const tags = (o.Tags || []).join(',');
      const chip = el('button', { type: 'button', 'aria-pressed': String(view.tags === tags) },
        `${o.Name} (${o.Count.toLocaleString()})`);
      chip.addEventListener('click', () => {
        view.tags = view.tags === tags ? '' : tags;
        view.offset = 0;
        for (const c of $$('button', box)) c.setAttribute('aria-pressed', 'false');
        chip.setAttribute('aria-pressed', String(view.tags === tags));
        loadChannels();
      });
      return chip;
    }));
  } catch {
    box.replaceChildren();  // the chips are a shortcut; the search still works
  }
});

// ---- channel table ---------------------------------------------------------

function updateSelectionUi() {
  const n = view.selection.size;
  $('#selection-count').textContent = n === 0 ? 'No channels selected' : `${n.toLocaleString()} selected`;
  for (const b of $$('[data-bulk]')) b.disabled = n === 0;
  const pageIds = view.rows.map((r) => r.ContentID);
  const all = $('#select-page');
  all.checked = pageIds.length > 0 && pageIds.every((id) => view.selection.has(id));
  all.indeterminate = !all.checked && pageIds.some((id) => view.selection.has(id));
}

function startRename(row, cell) {
  const input = el('input', { type: 'text', value: displayName(row), 'aria-label': `New name for ${displayName(row)}` });
  const finish = async (save) => {
    input.removeEventListener('blur', onBlur);
    const name = input.value.trim();
    if (!save || name === displayName(row)) { renderRows(); return; }
    // An empty name goes back to the playlist's own.
    await runChange(() => patchChannels({ [row.ContentID]: { displayName: name === '' ? null : name } }),
      `Renamed to ${name || row.Name}.`);
  };
  const onBlur = () => finish(true);
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
    if (ev.key === 'Escape') { ev.preventDefault(); finish(false); }
  });
  input.addEventListener('blur', onBlur);
  cell.replaceChildren(input);
  input.focus();
  input.select();
}

function channelRow(r) {
  const name = displayName(r);
  const select = el('input', { type: 'checkbox', 'aria-label': `Select ${name}`, checked: view.selection.has(r.ContentID) });
  select.addEventListener('change', () => {
    if (select.checked) view.selection.add(r.ContentID); else view.selection.delete(r.ContentID);
    updateSelectionUi();
  });
  const nameCell = el('div', { class: 'name-cell' });
  const rename = el('button', { type: 'button', class: 'link', 'aria-label': `Rename ${name}` }, 'Rename');
  rename.addEventListener('click', () => startRename(r, nameCell));
  nameCell.append(el('span', { class: 'name' }, name));
  if (r.delta && r.delta.DisplayName != null) {
    nameCell.append(el('span', { class: 'tag', title: `Playlist name: ${r.Name}` }, 'renamed'));
  }
  nameCell.append(rename);

  const shown = el('input', { type: 'checkbox', checked: !r.hidden, 'aria-label': `Show ${name}` });
  shown.addEventListener('change', () =>
    runChange(() => patchChannels({ [r.ContentID]: { hidden: !shown.checked } }),
      `${shown.checked ? 'Showing' : 'Hid'} ${name}.`));
  const source = r.hiddenSource === 'category' ? 'by category' : (r.hiddenSource === 'manual' && r.categoryHidden ? 'kept' : '');

  // The star marks the channel in the served line-up; the companion apps'
  // own favourites list is another thing, hence the explicit title.
  const fav = el('button', { type: 'button', class: 'link', 'aria-pressed': String(!!r.favorite),
    title: STAR_TITLE,
    'aria-label': `${r.favorite ? 'Remove' : 'Add'} ${name} ${r.favorite ? 'from' : 'to'} playlist favourites` },
  r.favorite ? '★' : '☆');
  fav.addEventListener('click', () =>
    runChange(() => patchChannels({ [r.ContentID]: { favorite: !r.favorite } })));

  return el('tr', { class: r.hidden ? 'is-hidden' : '', 'data-content-id': r.ContentID },
    el('td', { class: 'check' }, select),
    el('td', { class: 'num' }, r.number ? String(r.number) : ''),
    el('td', {}, nameCell),
    el('td', { class: 'wide-only' }, categoryLabel(displayGroup(r))),
    el('td', {}, el('label', { class: 'check-label' }, shown, el('span', { class: 'hint' }, source))),
    el('td', { class: 'wide-only' }, fav));
}

function renderRows() {
  const empty = view.query || view.category || view.tags || view.visibility
    ? 'No channels match.' : 'No channels of this kind in the playlist.';
  replaceRows($('#channel-rows'), view.rows.map(channelRow), empty, 6);
  const from = view.total === 0 ? 0 : view.offset + 1;
  const to = Math.min(view.offset + view.rows.length, view.total);
  $('#page-info').textContent = `${from.toLocaleString()}–${to.toLocaleString()} of ${view.total.toLocaleString()}`;
  $('#page-prev').disabled = view.offset === 0;
  $('#page-next').disabled = view.offset + PAGE >= view.total;
  const parts = [];
  if (view.category) parts.push(`category ${categoryLabel(view.category)}`);
  if (view.tags) parts.push('quick filter');
  $('#channel-filter-note').textContent = parts.length ? `Showing ${parts.join(' and ')}.` : '';
  updateSelectionUi();
}

export const loadChannels = single(async () => {
  const table = $('#channel-table');
  table.dataset.state = 'loading';
  const params = {
    type: view.type, q: view.query, category: view.category, tags: view.tags,
    visibility: view.visibility, limit: PAGE, offset: view.offset,
  };
  try {
    const { body, headers } = await api.getWithHeaders(`/api/channels${query(params)}`);
    view.rows = body || [];
    view.total = Number(headers.get('X-Total-Count') || view.rows.length);
    if (headers.get('X-Playlist-Loading') === 'true') sectionMessage(LOADING_TEXT);
    else if (headers.get('X-Playlist-Load-Failed') === 'true') sectionMessage(FAILED_TEXT, 'error');
    else if ([LOADING_TEXT, FAILED_TEXT].includes($('#channels-message').textContent)) sectionMessage('');
    const t0 = performance.now();
    renderRows();
    table.dataset.renderMs = String(Math.round(performance.now() - t0));
  } catch (err) {
    view.rows = [];
    view.total = 0;
    replaceRows($('#channel-rows'), [], loadProblem(err, 'the channel list'), 6);
    $('#page-info').textContent = '';
    $('#page-prev').disabled = true;
    $('#page-next').disabled = true;
  } finally {
    table.dataset.query = view.query;
    table.dataset.state = 'ready';
  }
});

export async function loadChannelsTab() {
  showNumbering(view.type === 'live');
  await Promise.all([loadCategories(), loadQuickFilters(), loadChannels(), view.type === 'live' ? loadNumbering() : null]);
}

export function initChannels() {
  for (const r of $$('input[name=ctype]')) {
    r.addEventListener('change', () => {
      if (!r.checked) return;
      Object.assign(view, { type: r.value, category: '', offset: 0 });
      view.selection.clear();
      loadChannelsTab();
    });
  }
  let debounce = null;
  $('#channel-search').addEventListener('input', (ev) => {
    clearTimeout(debounce);
    debounce = setTimeout(() => {
      view.query = ev.target.value.trim();
      view.offset = 0;
      loadChannels();
    }, 200);
  });
  $('#channel-visibility').addEventListener('change', (ev) => {
    view.visibility = ev.target.value;
    view.offset = 0;
    loadChannels();
  });
  $('#category-search').addEventListener('input', renderCategories);
  $('#categories-show').addEventListener('click', () => bulkCategories('show'));
  $('#categories-hide').addEventListener('click', () => bulkCategories('hide'));
  $('#categories-keep').addEventListener('click', () => bulkCategories('keep'));
  $('#page-prev').addEventListener('click', () => { view.offset = Math.max(0, view.offset - PAGE); loadChannels(); });
  $('#page-next').addEventListener('click', () => { view.offset += PAGE; loadChannels(); });
  $('#select-page').addEventListener('change', (ev) => {
    for (const r of view.rows) {
      if (ev.target.checked) view.selection.add(r.ContentID); else view.selection.delete(r.ContentID);
    }
    renderRows();
  });
  for (const b of $$('[data-bulk]')) b.addEventListener('click', () => bulkChannels(b.dataset.bulk));
  $('#hide-others').addEventListener('click', hideOthers);
  $('#undo').addEventListener('click', undo);
  $('#goto-categories').addEventListener('click', () => app.showTab('channels'));
}
