'use strict';
// The status view as the person on the phone sees it: the real agent over HTTPS after a good
// and a failed print, the page in Chromium.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { withCleanup, tempDir, freePort, startAgent, launchChromium, startPrinter, artifactPath } = require('./support');

test('the status view in Chromium', async (t) => {
  await withCleanup(async (defer) => {
    const home = tempDir(defer, 'status-page-home-');
    const certDir = path.join(home, 'certs');
    const agent = await startAgent(defer, { home, certDir });
    const printer = await startPrinter(defer);
    const closedPort = await freePort();
    const browser = await launchChromium(defer, { home, certDir, serverCerts: [path.join(certDir, 'cert.pem')] });
    const page = browser.pages()[0] || (await browser.newPage());
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    page.on('console', (message) => {
      if (message.type() === 'error') {
        errors.push(message.text());
      }
    });

    // Two prints from the agent's own origin: one the printer takes, one nobody listens for.
    await page.goto(`${agent.url}/health`);
    const version = JSON.parse(await page.locator('body').innerText()).data.version;
    const print = (port) => page.evaluate(async (port) => {
      const response = await fetch('/print', {
        method: 'POST',
        body: JSON.stringify({ conn_type: 'lan', address: '127.0.0.1', port, data_base64: btoa('status page receipt\n') }),
      });
      return response.status;
    }, port);
    assert.equal(await print(printer.port), 200);
    assert.equal(await print(closedPort), 400);

    await t.test('renders the version, the listening URL and the jobs, newest first', async () => {
      errors.length = 0;  // The refused print's 400 is logged as a console error of the health page.
      const response = await page.goto(`${agent.url}/status`);
      assert.equal(response.status(), 200);
      assert.equal(await page.title(), 'Brelin Print Agent Status');
      const text = await page.locator('body').innerText();
      assert.ok(text.includes(version), `the page shows version ${version}`);
      assert.ok(text.includes(agent.url), `the page shows ${agent.url}`);
      const rows = await page.locator('table tr:has(td.bad), table tr:has(td.ok)').allInnerTexts();
      const jobRows = rows.filter((row) => row.includes('lan 127.0.0.1:'));
      assert.equal(jobRows.length, 2, rows.join('\n'));
      assert.ok(jobRows[0].includes(`lan 127.0.0.1:${closedPort}`), jobRows[0]);
      assert.ok(/onnection refused/.test(jobRows[0]), jobRows[0]);
      assert.ok(jobRows[1].includes(`lan 127.0.0.1:${printer.port}`), jobRows[1]);
      assert.ok(jobRows[1].includes('printed'), jobRows[1]);
      assert.ok(!text.includes('status page receipt'), 'no print data on the page');
      await page.screenshot({ path: artifactPath('status.png'), fullPage: true });
    });

    await t.test('the setup page links to it', async () => {
      await page.goto(`${agent.url}/setup`);
      await page.locator('#panel-en a[href="/status"]').click();
      await page.waitForURL(`${agent.url}/status`);
      assert.equal(await page.title(), 'Brelin Print Agent Status');
    });

    assert.deepEqual(errors, [], 'no script or console error on the status view');

    await t.test('another site cannot read it', async () => {
      // From another origin (a data: page has an opaque one) the fetch fails: no CORS headers.
      await page.goto('data:text/html,<title>elsewhere</title>');
      const outcome = await page.evaluate(async (url) => {
        try {
          await fetch(url);
          return 'read';
        } catch (error) {
          return 'refused';
        }
      }, `${agent.url}/status`);
      assert.equal(outcome, 'refused');
    });
  });
});
