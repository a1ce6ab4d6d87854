// What the signing confirmation and the PIN window do alike: the PIN field
// (an empty PIN is never sent; a wrong one is said in the window, which stays
// open for the next try; a blocked container is said in words), the keyboard
// (Enter goes on, Escape cancels), and the wait before the window takes a
// click or a key, as the consent window's.
'use strict';

globalThis.OrvexDialog = (() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const C = globalThis.OrvexCommon;
  const { t } = C;
  const ARM_DELAY_MS = 600;

  /** The words for a wrong or blocked PIN, '' for any other state. */
  function pinStateText(state) {
    if (state?.phase === 'wrong') {
      if (state.triesLeft === 1) return t('pin_wrongOneTry');
      return Number.isSafeInteger(state.triesLeft) ? t('pin_wrongTries', state.triesLeft) : t('pin_wrong');
    }
    if (state?.phase === 'blocked') return t('pin_blocked');
    return '';
  }

  /**
   * Runs the window of dialog `id`. `els`: { form, ok, cancel, pin (null
   * without a PIN field), pinBox, state (where the PIN's fate is said),
   * working (shown while the host works), focusFirst }. `armed`: whether the OK
   * button waits before it takes input (the confirmation: a page could time
   * its request to a click meant for something else).
   */
  function run(id, info, els, { waitBeforeOk = true } = {}) {
    let armed = !waitBeforeOk;
    let busy = false;
    let blocked = false;
    let armTimer = null;
    const update = () => {
      const pinMissing = els.pin && els.pin.value === '';
      els.ok.disabled = !armed || busy || blocked || pinMissing;
      els.ok.hidden = blocked;
      if (els.pinBox) els.pinBox.hidden = !els.pin || blocked;
      if (els.working) els.working.hidden = !busy;
      document.body.dataset.armed = String(armed);
      document.body.dataset.busy = String(busy);
    };
    const disarm = () => {
      if (!waitBeforeOk) return;
      clearTimeout(armTimer);
      armed = false;
      update();
    };
    const arm = () => {
      if (!waitBeforeOk) return;
      disarm();
      armTimer = setTimeout(() => {
        armed = true;
        update();
      }, ARM_DELAY_MS);
    };
    window.addEventListener('blur', disarm);
    window.addEventListener('focus', arm);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') arm();
      else disarm();
    });
    els.pin?.addEventListener('input', update);

    const showState = (state) => {
      const text = pinStateText(state);
      els.state.textContent = text;
      els.state.hidden = !text;
      document.body.dataset.state = state?.phase ?? 'ask';
      if (state?.phase === 'blocked') {
        blocked = true;
        // Only Cancel is left, so the hint no longer names Enter.
        const keys = document.querySelector('.keys');
        if (keys) keys.textContent = t('sign_keysBlocked');
        update();
        els.cancel.focus();
      }
    };

    let ended = false;
    const cancel = async () => {
      if (ended) return;
      ended = true;
      await api.runtime.sendMessage({ kind: 'dialog-cancel', dialog: id }).catch(() => {});
      window.close();
    };
    const submit = async () => {
      if (ended || busy || blocked || !armed) return;
      const pin = els.pin ? els.pin.value : null;
      if (els.pin && pin === '') return;
      busy = true;
      update();
      // The PIN stays in the page no longer than it takes to send it.
      if (els.pin) els.pin.value = '';
      let state;
      try {
        state = await api.runtime.sendMessage({ kind: 'dialog-submit', dialog: id, pin });
      } catch {
        state = { phase: 'done' };
      }
      busy = false;
      if (!state || state.phase === 'done') {
        ended = true;
        window.close();
        return;
      }
      showState(state);
      update();
      if (!blocked) els.pin?.focus();
    };
    els.form.addEventListener('submit', (event) => {
      event.preventDefault();
      submit();
    });
    els.cancel.addEventListener('click', cancel);

    // Escape cancels; Enter goes on (a focused button takes Enter itself), but
    // only as a new press begun once the window takes input: a key held down,
    // or pressed in the page as the window came up, must not sign.
    const keysDown = new Set();
    document.addEventListener('keydown', (event) => {
      const fresh = !event.repeat && !keysDown.has(event.key);
      keysDown.add(event.key);
      if (event.key === 'Escape') {
        event.preventDefault();
        cancel();
      } else if (event.key === 'Enter' && !(event.target instanceof HTMLButtonElement)) {
        event.preventDefault();
        if (fresh && !event.isComposing) submit();
      }
    });
    document.addEventListener('keyup', (event) => keysDown.delete(event.key));
    window.addEventListener('blur', () => keysDown.clear());

    showState(info.state);
    update();
    (els.pin && !blocked ? els.pin : els.focusFirst).focus();
    arm();
    // Keeps the background running while the user thinks.
    setInterval(() => api.runtime.sendMessage({ kind: 'keepalive' }).catch(() => {}), 20000);
  }

  return { run, pinStateText, ARM_DELAY_MS };
})();
