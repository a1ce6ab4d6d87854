'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const $ = (id) => document.getElementById(id);

  const when = (t) => (typeof t === 'number' ? new Date(t).toLocaleString() : 'never');

  async function render() {
    // The background keeps the sites where web pages' content scripts cannot write.
    const sites = ((await api.runtime.sendMessage({ kind: 'sites' }))?.sites ?? [])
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

  api.runtime.onMessage.addListener((msg) => { if (msg?.kind === 'sites-changed') render(); });
  render();
})();
