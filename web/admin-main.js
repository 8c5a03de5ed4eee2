// Start of the page: read the server's features, decide between the setup
// guide and the main interface, switch tabs and keep the open tab fresh.
import { api } from './admin-api.js';
import { $, $$ } from './admin-ui.js';
import { app, PLAYLIST_TABS } from './admin-state.js';
import { refreshStatus, refreshBanner, setStatus } from './admin-status.js';
import { initSetup, openSetup } from './admin-setup.js';
import { initChannels, loadChannelsTab } from './admin-channels.js';
import { initNumbering } from './admin-numbering.js';
import { loadLibrary } from './admin-library.js';
import { initRules, loadRules } from './admin-rules.js';
import { initProviders, loadProviders, hasOwnProviders } from './admin-providers.js';
import { initSettings, loadSettings } from './admin-settings.js';
import { initLogs, loadLogs } from './admin-logs.js';

const POLL_MS = 15000;

// Each tab's loader; a section added later registers itself here.
const loaders = {
  channels: loadChannelsTab,
  library: async () => { await loadProviders(); await loadLibrary(); },
  rules: async () => { await loadProviders(); await loadRules(); },
  settings: loadSettings,
  logs: loadLogs,
};

function fatal(text) {
  const box = $('#fatal');
  box.textContent = text;
  box.hidden = false;
  $('#main').hidden = true;
  $('#setup').hidden = true;
  setStatus('');
}

function applyFeatures() {
  for (const n of $$('[data-playlist-feature]')) n.hidden = !app.playlistFeatures || n.classList.contains('panel');
  for (const n of $$('[data-no-playlist-feature]')) n.hidden = app.playlistFeatures;
}

function refreshActive() {
  const load = loaders[app.activeTab];
  return load ? load() : Promise.resolve();
}

function showTab(name) {
  if (!app.playlistFeatures && PLAYLIST_TABS.has(name)) name = 'library';
  if (app.logsOnly) name = 'logs';
  app.activeTab = name;
  for (const t of $$('[role=tab]')) {
    const on = t.dataset.tab === name;
    t.setAttribute('aria-selected', String(on));
    t.tabIndex = on ? 0 : -1;
  }
  for (const p of $$('[role=tabpanel]')) p.hidden = p.id !== `panel-${name}`;
  refreshBanner();
  return refreshActive();
}
app.showTab = showTab;

function initTabs() {
  const tabs = () => $$('[role=tab]').filter((t) => !t.closest('[hidden]'));
  for (const t of $$('[role=tab]')) {
    t.addEventListener('click', () => showTab(t.dataset.tab));
    // Arrow keys move between tabs, as in any tab bar.
    t.addEventListener('keydown', (ev) => {
      const list = tabs();
      const i = list.indexOf(t);
      let next = null;
      if (ev.key === 'ArrowRight') next = list[(i + 1) % list.length];
      if (ev.key === 'ArrowLeft') next = list[(i - 1 + list.length) % list.length];
      if (ev.key === 'Home') next = list[0];
      if (ev.key === 'End') next = list[list.length - 1];
      if (next) {
        ev.preventDefault();
        next.focus();
        showTab(next.dataset.tab);
      }
    });
  }
}

let polling = null;
function startPolling() {
  if (polling) return;
  polling = setInterval(() => {
    if (document.visibilityState !== 'visible') return;
    refreshStatus();
    if (!$('#main').hidden) refreshActive();
  }, POLL_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    refreshStatus();
    if (!$('#main').hidden) refreshActive();
  });
}

async function startMain() {
  app.mainStarted = true;
  $('#main').hidden = false;
  refreshStatus();
  startPolling();
}

async function start() {
  initTabs();
  initSetup({ startMain, openTab: (name) => showTab(name) });
  initChannels();
  initNumbering(() => loadChannelsTab());
  initProviders();
  initRules();
  initSettings();
  initLogs();
  $('#open-setup').addEventListener('click', () => openSetup(1));

  try {
    const f = await api.get('/api/config/features');
    app.playlistFeatures = !!(f && f.playlistFeatures);
  } catch {
    fatal('Could not load server configuration. Reload this page to try again.');
    return;
  }
  applyFeatures();

  if (new URLSearchParams(location.search).get('view') === 'logs') {
    app.logsOnly = true;
    document.title = 'Veltrano Server · Logs';
    for (const g of $$('.tab-group')) g.hidden = !g.querySelector('[data-tab=logs]');
    for (const t of $$('[role=tab]')) t.hidden = t.dataset.tab !== 'logs';
    $('#open-setup').hidden = true;
    $('#open-logs').hidden = true;
    $('#main').hidden = false;
    refreshStatus();
    await showTab('logs');
    return;
  }

  try {
    let configured = false;
    // Sources given on the command line feed the default provider, so a
    // household that has them is not asked to add a provider.
    if (app.playlistFeatures) {
      configured = !!(await api.get('/api/config/source')).configured;
    } else {
      configured = !!(await api.get('/api/config/source').catch(() => null))?.configured;
    }
    await loadProviders();
    const providersExist = hasOwnProviders();
    if (configured || providersExist || app.recordingsOnly) {
      await startMain();
      const recordingsFirst = !app.playlistFeatures || (!configured && providersExist);
      await showTab(recordingsFirst ? 'library' : 'channels');
    } else if (!app.playlistFeatures) {
      // Recordings need no setup of their own: the one-step guide sits
      // above the library.
      await startMain();
      await showTab('library');
      openSetup(1, false);
      $('#main').hidden = false;
    } else {
      openSetup(1, false);
      setStatus('Ready for setup');
    }
  } catch {
    fatal('Could not connect to the server. Reload this page to try again.');
  }
}

start();
