// Answers the extension's consent window as its user would: "Allow" once,
// "Allow" with "Remember for this site" ticked first, "Deny", or closing it.
import { clickClosing } from './env.mjs';

/** `w` is the consent window's playwright page; `decision` 'once' | 'always' | 'deny' | 'close'. */
export async function answerConsent(w, decision) {
  await w.waitForSelector('body[data-armed="true"]');
  if (decision === 'close') {
    await w.close();
    return;
  }
  if (decision === 'always') await w.check('#remember');
  await clickClosing(w, decision === 'deny' ? '#deny' : '#allow');
}

/** The same in Firefox, through Marionette, in the window it is switched to. */
export async function answerConsentMarionette(marionette, decision, waitFor) {
  await waitFor(() => marionette.run('return document.body.dataset.armed === "true";'), 10000,
                'the consent window to take clicks');
  const click = (id) => `document.getElementById(${JSON.stringify(id)}).click();`;
  if (decision === 'always') await marionette.run(click('remember'));
  await marionette.run(click(decision === 'deny' ? 'deny' : 'allow'));
}
