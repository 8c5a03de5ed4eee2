// Small DOM helpers shared by every section.

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// Builds an element: el('td', {class: 'num'}, 'text', child, ...).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, '');
    else node.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export function setMessage(node, text, kind = '') {
  node.textContent = text;
  node.classList.toggle('error', kind === 'error');
  node.classList.toggle('ok', kind === 'ok');
}

// The wording every failing form uses: "Failed: " and the server's own text.
export function failed(node, err) {
  setMessage(node, `Failed: ${err && err.message ? err.message : err}`, 'error');
}

// What a section shows when its load fails; the next poll tries again.
export function loadProblem(err, what) {
  if (err && err.missing) return `This server version doesn't offer ${what} yet.`;
  return `Could not load ${what}: ${err && err.message ? err.message : err}. Trying again shortly.`;
}

// Confirmation inside the page for large or destructive changes.
export function confirmInPage(text, okLabel = 'Continue') {
  const dlg = $('#confirm');
  $('#confirm-text').textContent = text;
  $('#confirm-ok').textContent = okLabel;
  return new Promise((resolve) => {
    const done = () => {
      dlg.removeEventListener('close', done);
      resolve(dlg.returnValue === 'ok');
    };
    dlg.returnValue = '';
    dlg.addEventListener('close', done);
    dlg.showModal();
  });
}

export function formatDateTime(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  // Phones get the short date so tables keep their columns on screen.
  const narrow = window.matchMedia('(max-width: 760px)').matches;
  return d.toLocaleString(undefined, { dateStyle: narrow ? 'short' : 'medium', timeStyle: 'short' });
}

export function formatBytes(n) {
  if (!n) return '';
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

export function replaceRows(tbody, rows, emptyText, columns) {
  if (rows.length === 0) {
    tbody.replaceChildren(el('tr', {}, el('td', { class: 'empty', colspan: String(columns) }, emptyText)));
  } else {
    tbody.replaceChildren(...rows);
  }
}

// Runs a load at most once at a time. A call during a run asks for one more
// run afterwards, so a reload after an edit never shows the older answer.
export function single(fn) {
  let running = null;
  let again = false;
  const run = () => {
    running = Promise.resolve().then(fn).finally(() => {
      running = null;
      if (again) { again = false; run(); }
    });
    return running;
  };
  return () => {
    if (running) { again = true; return running; }
    return run();
  };
}
