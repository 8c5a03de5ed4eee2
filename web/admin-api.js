// Talking to the server: JSON in and out, plain-text errors kept as the
// server wrote them so forms can show them to the household.

export class ApiError extends Error {
  constructor(status, text) {
    super(text || `The server answered ${status}.`);
    this.status = status;
  }
  // A route this server build does not have yet.
  get missing() { return this.status === 404; }
}

async function send(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, 'Could not reach the server.');
  }
  if (!res.ok) {
    const text = (await res.text().catch(() => '')).trim();
    throw new ApiError(res.status, text);
  }
  return res;
}

async function json(res) {
  if (res.status === 204 || res.status === 202) return null;
  const text = await res.text();
  return text.trim() === '' ? null : JSON.parse(text);
}

export const api = {
  async get(path) { return json(await send('GET', path)); },
  // For lists whose headers matter too.
  async getWithHeaders(path) {
    const res = await send('GET', path);
    return { body: await json(res), headers: res.headers };
  },
  async post(path, body) { return json(await send('POST', path, body)); },
  async put(path, body) { return json(await send('PUT', path, body)); },
  async patch(path, body) { return json(await send('PATCH', path, body)); },
  async del(path) { return json(await send('DELETE', path)); },
};

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Saves the playlist and guide addresses and answers how the refresh that
// followed went ({ok, reason, at}). The server keeps the addresses even when
// they fail to load, so a 204 alone says nothing about the household's
// channels.
export async function saveSource(m3uUrl, xmltvUrl) {
  const before = await api.get('/api/config/source').catch(() => null);
  const previous = before?.lastRefresh?.at;
  await api.post('/api/config/source', { m3uUrl, xmltvUrl });
  // The answer usually follows the refresh; when another refresh was running
  // the server answers at once and this one ends a little later.
  for (let waited = 0; ; waited += 500) {
    const s = await api.get('/api/config/source');
    const r = s?.lastRefresh;
    if (!r) return { ok: true, reason: '', at: null };
    if (r.at !== previous || waited >= 60000) return r;
    await pause(500);
  }
}

