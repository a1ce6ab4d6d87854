'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const C = globalThis.OrvexCommon;
  const { t } = C;
  const $ = (id) => document.getElementById(id);
  C.applyI18n(document);

  // Dates in the language of the page's texts, not the system's.
  const when = (time) => (typeof time === 'number' ? new Date(time).toLocaleString(t('localeCode')) : t('optionsNever'));

  let rendering = Promise.resolve();
  // The row whose Revoke button was pressed: the focus moves to the next one
  // as the table is drawn again, rather than fall back to the page's start.
  let focusFrom = null;
  async function render() {
    // The background keeps the sites where web pages' content scripts cannot write.
    const sites = ((await api.runtime.sendMessage({ kind: 'sites' }))?.sites ?? [])
      .sort((a, b) => a.origin.localeCompare(b.origin));
    const focused = focusFrom ?? document.activeElement?.closest?.('tr')?.dataset.origin;
    focusFrom = null;
    const body = $('sites');
    body.replaceChildren();
    for (const site of sites) {
      const row = document.createElement('tr');
      row.dataset.origin = site.origin;
      const origin = document.createElement('td');
      origin.className = 'origin-cell';
      C.renderOrigin(origin, site.origin);
      row.append(origin);
      for (const text of [when(site.allowedAt), when(site.lastUsed)]) {
        const td = document.createElement('td');
        td.textContent = text;
        row.append(td);
      }
      const td = document.createElement('td');
      const button = document.createElement('button');
      button.textContent = t('optionsRevoke');
      // Heard on its own (tabbing through), "Revoke" must say whose.
      button.setAttribute('aria-label', t('optionsRevokeSite', site.origin));
      button.className = 'revoke';
      button.addEventListener('click', async () => {
        focusFrom = site.origin;
        button.disabled = true;
        await api.runtime.sendMessage({ kind: 'revoke', origin: site.origin });
        await redraw();
      });
      td.append(button);
      row.append(td);
      body.append(row);
    }
    if (focused) {
      const rows = [...body.rows];
      const next = rows.find((r) => r.dataset.origin.localeCompare(focused) >= 0) ?? rows.at(-1);
      next?.querySelector('button')?.focus();
    }
    $('none').hidden = sites.length > 0;
    $('sitesTable').hidden = sites.length === 0;
    let policy = {};
    try {
      policy = await api.storage.managed.get(['allowedSites', 'blockedSites', 'silentSigningSites']);
    } catch { /* no policy */ }
    const list = (v) => (Array.isArray(v) && v.length ? v.join(', ') : t('optionsPolicyNone'));
    $('policyAllowed').textContent = list(policy.allowedSites);
    $('policyBlocked').textContent = list(policy.blockedSites);
    $('policySilent').textContent = list(policy.silentSigningSites);
    document.body.dataset.ready = 'true';
  }
  // One redraw at a time: two overlapping ones would both fill the table.
  const redraw = () => (rendering = rendering.then(render, render));

  api.runtime.onMessage.addListener((msg) => { if (msg?.kind === 'sites-changed') redraw(); });
  redraw();
})();
