'use strict';
// The setup page as a cashier sees it: the real agent over HTTPS, the page in Chromium.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { withCleanup, tempDir, startAgent, launchChromium, artifactPath } = require('./support');

const TITLE = 'Brelin Print Agent Setup';

// Which panel and language button the page shows, and its language attributes.
function shown(page) {
  return page.evaluate(() => {
    const visible = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    const active = (id) => document.getElementById(id).classList.contains('active');
    return {
      en: visible('panel-en'),
      zh: visible('panel-zh'),
      btnEn: active('btn-en'),
      btnZh: active('btn-zh'),
      lang: document.documentElement.lang,
      title: document.title,
    };
  });
}

const ENGLISH = { en: true, zh: false, btnEn: true, btnZh: false, lang: 'en', title: TITLE };
const CHINESE = { en: false, zh: true, btnEn: false, btnZh: true, lang: 'zh-CN', title: TITLE };

test('the setup page in Chromium', async (t) => {
  await withCleanup(async (defer) => {
    const home = tempDir(defer, 'setup-page-home-');
    const certDir = path.join(home, 'certs');
    const agent = await startAgent(defer, { home, certDir });
    const browser = await launchChromium(defer, { home, certDir, serverCerts: [path.join(certDir, 'cert.pem')] });
    const page = browser.pages()[0] || (await browser.newPage());
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));

    await t.test('renders in English first', async () => {
      const response = await page.goto(`${agent.url}/setup`);
      assert.equal(response.status(), 200);
      assert.deepEqual(await shown(page), ENGLISH);
      assert.equal(await page.locator('#panel-en h1').innerText(), TITLE);
      await page.screenshot({ path: artifactPath('setup-en.png'), fullPage: true });
    });

    await t.test('has the look: 820 px column, purple accents, grey steps, amber notes, pill toggles', async () => {
      const look = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          column: style('body').maxWidth,
          heading: style('#panel-en h2').color,
          button: style('#panel-en a.btn').backgroundColor,
          activeToggle: style('#btn-en').backgroundColor,
          // A pill: corners rounded by at least half the button's height.
          pillToggle: parseFloat(style('#btn-zh').borderTopLeftRadius) >= document.querySelector('#btn-zh').offsetHeight / 2,
          step: style('#panel-en ol.steps li').backgroundColor,
          note: style('#panel-en .note').borderTopColor,
        };
      });
      assert.deepEqual(look, {
        column: '820px',
        heading: 'rgb(124, 58, 237)',
        button: 'rgb(124, 58, 237)',
        activeToggle: 'rgb(124, 58, 237)',
        pillToggle: true,
        step: 'rgb(243, 244, 246)',
        note: 'rgb(245, 158, 11)',
      });
    });

    await t.test('a click on 中文 shows the Chinese panel and a reload keeps it', async () => {
      await page.getByRole('button', { name: '中文' }).click();
      assert.deepEqual(await shown(page), CHINESE);
      await page.reload();
      assert.deepEqual(await shown(page), CHINESE);
      assert.equal(await page.locator('#panel-zh h1').innerText(), 'Brelin Print Agent 安装说明');
      await page.screenshot({ path: artifactPath('setup-zh.png'), fullPage: true });
      await page.getByRole('button', { name: 'English' }).click();
      await page.reload();
      assert.deepEqual(await shown(page), ENGLISH);
    });

    await t.test('the download button saves the agent CA under its own name', async () => {
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('link', { name: 'Download CA certificate (ca.pem)' }).click(),
      ]);
      assert.equal(download.suggestedFilename(), 'brelin-print-agent-ca.pem');
      assert.deepEqual(fs.readFileSync(await download.path()), fs.readFileSync(path.join(certDir, 'ca.pem')));
    });

    await t.test('the page still switches languages when storage is refused', async () => {
      const refusing = await browser.newPage();
      refusing.on('pageerror', (error) => errors.push(error.message));
      await refusing.addInitScript(() => {
        Storage.prototype.getItem = () => { throw new DOMException('denied', 'SecurityError'); };
        Storage.prototype.setItem = () => { throw new DOMException('denied', 'SecurityError'); };
      });
      await refusing.goto(`${agent.url}/setup`);
      assert.deepEqual(await shown(refusing), ENGLISH);
      await refusing.getByRole('button', { name: '中文' }).click();
      assert.deepEqual(await shown(refusing), CHINESE);
      await refusing.close();
    });

    assert.deepEqual(errors, [], 'no script error on any page');
  });
});
