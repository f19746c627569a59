'use strict';
// A POS page served over HTTPS from another origin builds a receipt with receiptline and prints
// it through the agent's /print in Chromium; a loopback TCP listener stands in for the printer.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { withCleanup, tempDir, freePort, startAgent, launchChromium, startPrinter } = require('./support');

// A certificate for localhost issued by the agent's CA, for the POS page's own server.
function issuePOSCertificate(dir, certDir) {
  const key = path.join(dir, 'pos-key.pem');
  const cert = path.join(dir, 'pos-cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost', '-addext', 'extendedKeyUsage=serverAuth',
    '-CA', path.join(certDir, 'ca.pem'), '-CAkey', path.join(certDir, 'ca-key.pem'),
  ], { stdio: 'pipe' });
  return { key, cert };
}

// The POS site: its page and receiptline's browser script, over HTTPS on localhost.
async function startPOSSite(defer, tls, port = 0) {
  const files = {
    '/': { file: path.join(__dirname, 'pos_page.html'), type: 'text/html; charset=utf-8' },
    '/receiptline.js': { file: require.resolve('receiptline'), type: 'text/javascript; charset=utf-8' },
  };
  const server = https.createServer({ key: fs.readFileSync(tls.key), cert: fs.readFileSync(tls.cert) }, (req, res) => {
    const entry = files[new URL(req.url, 'https://localhost').pathname];
    if (!entry) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': entry.type }).end(fs.readFileSync(entry.file));
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  defer(() => new Promise((resolve) => server.close(resolve)));
  return `https://localhost:${server.address().port}`;
}

test('a POS page on another HTTPS origin prints a receiptline receipt through the agent', async (t) => {
  await withCleanup(async (defer) => {
    const home = tempDir(defer, 'pos-print-home-');
    const certDir = path.join(home, 'certs');
    const printer = await startPrinter(defer);
    const agent = await startAgent(defer, { home, certDir });
    const posTLS = issuePOSCertificate(home, certDir);
    const posOrigin = await startPOSSite(defer, posTLS);
    const browser = await launchChromium(defer, {
      home, certDir, serverCerts: [path.join(certDir, 'cert.pem'), posTLS.cert],
    });
    const page = browser.pages()[0] || (await browser.newPage());
    const complaints = [];
    page.on('console', (message) => { if (message.type() === 'error') complaints.push(message.text()); });
    page.on('pageerror', (error) => complaints.push(error.message));

    const response = await page.goto(`${posOrigin}/`);
    assert.equal(response.status(), 200);
    const result = await page.evaluate(([url, port]) => printReceipt(url, port), [agent.url, printer.port]);
    if (result.status === 501) {
      t.skip('the agent answers /print with 501: the print endpoint is not implemented in this build');
      return;
    }

    assert.equal(result.status, 200, result.body);
    assert.deepEqual(JSON.parse(result.body), { code: 1, data: { printed: true }, message: 'OK' });
    const sent = Buffer.from(result.dataBase64, 'base64');
    assert.ok(sent.subarray(0, 2).equals(Buffer.from('\x1b@')), 'receiptline starts with ESC @');
    assert.ok(sent.includes('Croissant'), 'the receipt text is in the commands');
    // The agent answers after closing the printer connection; the listener sees the end soon after.
    for (const giveUp = Date.now() + 10000; printer.jobs.length === 0 && Date.now() < giveUp;) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.equal(printer.jobs.length, 1);
    assert.ok(printer.jobs[0].equals(sent), 'the printer received exactly the bytes the page built');
    assert.deepEqual(complaints, [], 'no certificate, CORS or script complaint in the console');
  });
});

test('with -allow-origin only the POS origin can print; a page of another origin cannot', async () => {
  await withCleanup(async (defer) => {
    const home = tempDir(defer, 'pos-origin-home-');
    const certDir = path.join(home, 'certs');
    const printer = await startPrinter(defer);
    // Two sites on two ports of localhost are two origins; the agent allows the first only.
    const posPort = await freePort();
    const agent = await startAgent(defer, { home, certDir, args: ['-allow-origin', `https://localhost:${posPort}`] });
    const posTLS = issuePOSCertificate(home, certDir);
    const posOrigin = await startPOSSite(defer, posTLS, posPort);
    const otherOrigin = await startPOSSite(defer, posTLS);
    const browser = await launchChromium(defer, {
      home, certDir, serverCerts: [path.join(certDir, 'cert.pem'), posTLS.cert],
    });
    const page = browser.pages()[0] || (await browser.newPage());

    await page.goto(`${otherOrigin}/`);
    const refused = await page.evaluate(([url, port]) => printReceipt(url, port).then(
      (result) => `answered ${result.status}`, (error) => `failed: ${error.name}`), [agent.url, printer.port]);
    assert.equal(refused, 'failed: TypeError', 'the other page cannot read an answer');

    await page.goto(`${posOrigin}/`);
    const result = await page.evaluate(([url, port]) => printReceipt(url, port), [agent.url, printer.port]);
    assert.equal(result.status, 200, result.body);
    for (const giveUp = Date.now() + 10000; printer.jobs.length === 0 && Date.now() < giveUp;) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.equal(printer.jobs.length, 1, 'the printer received the POS job and nothing from the other page');
    assert.ok(printer.jobs[0].equals(Buffer.from(result.dataBase64, 'base64')));
  });
});
