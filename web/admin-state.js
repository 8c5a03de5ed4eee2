// Page-wide state shared by the sections.

const RECORDINGS_ONLY_KEY = 'veltranoRecordingsOnly';

export const app = {
  playlistFeatures: false,
  setupActive: false,
  logsOnly: false,
  mainStarted: false,
  activeTab: null,
  // Set by the main module: switch to a tab by name.
  showTab: (_name) => {},

  get recordingsOnly() {
    try { return localStorage.getItem(RECORDINGS_ONLY_KEY) === '1'; } catch { return false; }
  },
  set recordingsOnly(on) {
    try {
      if (on) localStorage.setItem(RECORDINGS_ONLY_KEY, '1');
      else localStorage.removeItem(RECORDINGS_ONLY_KEY);
    } catch { /* private mode: the choice lasts for this visit only */ }
  },
};

export const PLAYLIST_TABS = new Set(['channels']);
