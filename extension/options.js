'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const $ = (id) => document.getElementById(id);
  const PREFIX = 'site:';

  const when = (t) => (typeof t === 'number' ? new Date(t).toLocaleString() : 'never');

  async function render() {
    const all = await api.storage.local.get(null);
    const sites = Object.entries(all).filter(([k]) => k.startsWith(PREFIX))
      .map(([k, v]) => ({ origin: k.slice(PREFIX.length), ...v }))
      .sort((a, b) => a.origin.localeCompare(b.origin));
    const body = $('sites');
    body.replaceChildren();
    for (const site of sites) {
      const row = document.createElement('tr');
      row.dataset.origin = site.origin;
      for (const text of [site.origin, when(site.allowedAt), when(site.lastUsed)]) {
        const td = document.createElement('td');
        td.textContent = text;
        row.append(td);
      }
      const td = document.createElement('td');
      const button = document.createElement('button');
      button.textContent = 'Revoke';
      button.className = 'revoke';
      button.addEventListener('click', async () => {
        button.disabled = true;
        await api.runtime.sendMessage({ kind: 'revoke', origin: site.origin });
        await render();
      });
      td.append(button);
      row.append(td);
      body.append(row);
    }
    $('none').hidden = sites.length > 0;
    let policy = {};
    try {
      policy = await api.storage.managed.get(['allowedSites', 'blockedSites']);
    } catch { /* no policy */ }
    const list = (v) => (Array.isArray(v) && v.length ? v.join(', ') : 'none');
    $('policyAllowed').textContent = list(policy.allowedSites);
    $('policyBlocked').textContent = list(policy.blockedSites);
    document.body.dataset.ready = 'true';
  }

  api.storage.onChanged.addListener((changes, area) => { if (area === 'local') render(); });
  render();
})();
