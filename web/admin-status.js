// Header status line and the media-tool banner.
import { api } from './admin-api.js';
import { $, single, formatDateTime } from './admin-ui.js';
import { app } from './admin-state.js';

const line = () => $('#status-line');

export function setStatus(text) { line().textContent = text; }

function describeCoverage(c) {
  if (c.Loading) return 'Loading playlist and guide…';
  if (c.LoadFailed) return 'Could not load playlist and guide. Check their addresses in Settings.';
  if (!c.ChannelCount && !c.GuideChannelCount) return 'No playlist loaded yet. Add its address in Settings.';
  const n = (v) => Number(v || 0).toLocaleString();
  const rate = Math.round(Number(c.MatchRate || 0) * 100);
  // A matched name helps only when the guide has programmes for it.
  const shown = Number(c.VisibleChannelCount || 0);
  const withProgrammes = Number(c.WithProgrammesCount || 0);
  const guideRate = shown ? Math.round((withProgrammes / shown) * 100) : 0;
  const text = `${n(c.ChannelCount)} channels · ${n(c.GuideChannelCount)} guide channels · ` +
    `${n(c.MatchedChannelCount)} matched (${rate}%) · ${n(withProgrammes)} with programmes (${guideRate}%)`;
  // The last refresh installed a line-up much smaller than before.
  return c.RefreshWarning ? `${text} · Last refresh: ${c.RefreshWarning}` : text;
}

export const refreshStatus = single(async () => {
  if (!app.playlistFeatures) {
    setStatus('Ready for recordings');
    return;
  }
  try {
    const [coverage, source] = await Promise.all([
      api.get('/api/epg/coverage?summary=1'),
      api.get('/api/config/source').catch(() => null),
    ]);
    const r = source && source.lastRefresh;
    const failure = r && !r.ok ? ` · last refresh failed ${formatDateTime(r.at)}` : '';
    setStatus(describeCoverage(coverage) + failure);
  } catch (err) {
    setStatus('Could not reach the server for its status. Trying again shortly.');
  }
});

// Shown on the recording and settings tabs only, when the media tool is missing.
const BANNER_TABS = new Set(['library', 'rules', 'settings']);

export const refreshBanner = single(async () => {
  const banner = $('#media-banner');
  if (!BANNER_TABS.has(app.activeTab) || app.setupActive) {
    banner.hidden = true;
    return;
  }
  try {
    const s = await api.get('/api/system/ffmpeg');
    if (s && s.available === false) {
      $('#media-banner-text').textContent =
        "This computer doesn't have the ffmpeg media tool, so recordings can't start. " +
        'Install ffmpeg, then reload this page.' + (s.error ? ` (${s.error})` : '');
      banner.hidden = false;
    } else {
      banner.hidden = true;
    }
  } catch {
    banner.hidden = true;  // unknown is not the same as missing
  }
});

// While the storage limit is exceeded no new recording starts; the Library
// and the Rules page say so with the figures.
export const refreshQuotaBanners = single(async () => {
  const banners = [...document.querySelectorAll('.quota-banner')];
  let text = '';
  try {
    const q = await api.get('/api/config/retention');
    if (q && q.paused) {
      const gb = (n) => `${(Number(n || 0) / 1e9).toLocaleString(undefined, { maximumFractionDigits: 1 })} GB`;
      text = `New recordings are paused: the recordings folder holds ${gb(q.usedBytes)}, over the storage limit ` +
        `of ${gb(q.storageQuotaBytes)}. Delete recordings or raise the limit in Settings; recordings resume by themselves.`;
    }
  } catch {
    text = '';  // unknown is not the same as paused
  }
  for (const b of banners) {
    b.textContent = text;
    b.hidden = !text;
  }
});
