// The setup guide: welcome, account, playlist and guide, categories.
import { api, saveSource } from './admin-api.js';
import { $, $$, setMessage, failed } from './admin-ui.js';
import { app } from './admin-state.js';

let hooks = { startMain: async () => {}, openTab: () => {} };
let step = 1;

function showStep(n, focus = true) {
  step = n;
  for (const s of $$('.setup-step')) s.hidden = Number(s.dataset.step) !== n;
  $('#setup-progress').textContent = app.playlistFeatures ? `Setup · ${n} of 4` : 'Recording setup';
  const heading = $(`.setup-step[data-step="${n}"] h2`);
  if (heading && focus) heading.focus();
}

export function openSetup(n = 1, focus = true) {
  $('#setup-close').hidden = !app.mainStarted;
  app.setupActive = true;
  $('#setup').hidden = false;
  $('#media-banner').hidden = true;
  // Until the last step the guide stands alone; at the last step the
  // channel editor shows beneath it.
  $('#main').hidden = n < 4;
  showStep(n, focus);
}

export function closeSetup() {
  app.setupActive = false;
  $('#setup').hidden = true;
}

async function prefillSource() {
  try {
    const src = await api.get('/api/config/source');
    $('#setup-m3u').value = src.m3uUrl || '';
    $('#setup-xmltv').value = src.xmltvUrl || '';
    $('#setup-use-current').hidden = !src.configured;
  } catch {
    $('#setup-use-current').hidden = true;
  }
}

async function finishSourceStep() {
  openSetup(4);
  await hooks.startMain();
  hooks.openTab('channels');
}

export function initSetup(h) {
  hooks = h;
  $('#setup-start').addEventListener('click', () => showStep(2));
  const recordingsOnly = async () => {
    app.recordingsOnly = true;
    closeSetup();
    await hooks.startMain();
    hooks.openTab('library');
  };
  $('#setup-recordings-only').addEventListener('click', recordingsOnly);
  $('#setup-recordings-start').addEventListener('click', recordingsOnly);
  $('#setup-account-continue').addEventListener('click', async () => {
    await prefillSource();
    showStep(3);
  });
  $('#setup-use-current').addEventListener('click', finishSourceStep);
  $('#setup-source-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const msg = $('#setup-source-message');
    const m3uUrl = $('#setup-m3u').value.trim();
    const xmltvUrl = $('#setup-xmltv').value.trim();
    if (!m3uUrl || !xmltvUrl) {
      setMessage(msg, 'Enter both the playlist and the guide address.', 'error');
      return;
    }
    const button = $('#setup-source-save');
    button.disabled = true;
    setMessage(msg, 'Loading your playlist and guide. This can take a minute for a large playlist…');
    try {
      // The addresses are kept either way; the step moves on only when
      // the channels actually loaded.
      const outcome = await saveSource(m3uUrl, xmltvUrl);
      if (!outcome.ok) {
        setMessage(msg, `Could not load your channels: ${outcome.reason}. Check the address and try again.`, 'error');
        return;
      }
      setMessage(msg, '');
      await finishSourceStep();
    } catch (err) {
      failed(msg, err);
    } finally {
      button.disabled = false;
    }
  });
  $('#setup-close').addEventListener('click', () => {
    closeSetup();
    $('#main').hidden = false;
    hooks.openTab(app.activeTab || 'library');
  });
  $('#setup-finish').addEventListener('click', () => {
    closeSetup();
    hooks.openTab(app.activeTab || 'channels');
  });
}
