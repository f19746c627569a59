'use strict';
// -install-cert and -uninstall-cert as a cashier's browsers see them: /health in Debian's
// Chromium and in Firefox ESR with an existing profile fails before the CA is installed, loads
// after, and fails again once the CA is uninstalled. The system trust store is left as found.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  withCleanup,
  tempDir,
  startAgent,
  launchChromium,
  launchFirefox,
  createFirefoxProfile,
  installCert,
  uninstallCert,
} = require('./support');

// What a browser page makes of /health: 'loads' when the agent answers, else the error text.
async function healthOn(page, url) {
  try {
    const response = await page.goto(`${url}/health`);
    assert.equal(response.status(), 200);
    assert.match(await page.content(), /"name":"brelin-print"/);
    return 'loads';
  } catch (error) {
    return error.message;
  }
}

// Each browser is started afresh, so it reads the trust stores as they are now.
function chromiumHealth({ home, certDir, url }) {
  return withCleanup(async (defer) => {
    const browser = await launchChromium(defer, { home, certDir, trust: 'as-installed' });
    return healthOn(browser.pages()[0] || (await browser.newPage()), url);
  });
}

function firefoxHealth({ home, profile, url }) {
  return withCleanup(async (defer) => {
    const browser = await launchFirefox(defer, { home, profile });
    return healthOn(await browser.newPage(), url);
  });
}

test('the CA in Chromium and Firefox ESR: installed, then uninstalled', async (t) => {
  await withCleanup(async (defer) => {
    const home = tempDir(defer, 'trust-stores-home-');
    const certDir = path.join(home, 'certs');
    const profile = createFirefoxProfile(home, 'cashier');
    const agent = await startAgent(defer, { home, certDir });
    const health = async () => ({
      chromium: await chromiumHealth({ home, certDir, url: agent.url }),
      firefox: await firefoxHealth({ home, profile, url: agent.url }),
    });

    await t.test('before -install-cert neither browser trusts the agent', async () => {
      const seen = await health();
      assert.match(seen.chromium, /ERR_CERT_AUTHORITY_INVALID/);
      assert.match(seen.firefox, /SEC_ERROR_UNKNOWN_ISSUER/);
    });

    await t.test('after -install-cert both load /health', async () => {
      installCert(defer, { home, certDir });
      assert.deepEqual(await health(), { chromium: 'loads', firefox: 'loads' });
    });

    await t.test('after -uninstall-cert neither does, and each store is reported', async () => {
      const caBefore = fs.readFileSync(path.join(certDir, 'ca.pem'));
      const log = uninstallCert({ home });
      assert.match(log, new RegExp(`\\[brelin-print\\] Firefox profile ${profile}: removed`));
      assert.match(log, /\[brelin-print\] NSS database .*: removed/);
      assert.deepEqual(fs.readFileSync(path.join(certDir, 'ca.pem')), caBefore);
      const seen = await health();
      assert.match(seen.chromium, /ERR_CERT_AUTHORITY_INVALID/);
      assert.match(seen.firefox, /SEC_ERROR_UNKNOWN_ISSUER/);
    });
  });
});
