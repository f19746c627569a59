'use strict';
// What the browser tests share: the real agent on a free port with its own HOME and
// certificate directory, Debian's Chromium through playwright-core and Firefox ESR through
// puppeteer-core, and the cleanup of all of them.

const { spawn, spawnSync, execFileSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const puppeteer = require('puppeteer-core');

const AGENT_BINARY = process.env.AGENT_BINARY;
const CHROMIUM = '/usr/bin/chromium';
const FIREFOX = '/usr/bin/firefox-esr';
const ARTIFACTS_DIR = process.env.ARTIFACTS_DIR || path.join(os.tmpdir(), 'agent-browser-artifacts');

// How Chromium comes to trust the agent's certificates:
//   'spki-pin'      Chromium is told the SHA-256 of exactly the agent's (and the POS server's)
//                   public keys with --ignore-certificate-errors-spki-list; no other error is
//                   ignored.
//   'install-cert'  the agent runs once with -install-cert and HOME set to the test's profile,
//                   so Chromium trusts the agent's CA through the user's NSS database, as a
//                   cashier's browser does after installation. Run as root, the installation
//                   also adds a system anchor; the test takes it out again afterwards.
const TRUST_MODE = process.env.AGENT_TRUST_MODE || 'install-cert';
const SYSTEM_ANCHOR = '/usr/local/share/ca-certificates/brelin-print-agent-ca.crt';

if (!AGENT_BINARY) {
  throw new Error('AGENT_BINARY must name the print-agent binary under test');
}

// Runs body(defer); whatever was deferred is undone afterwards, last first, however body ends.
async function withCleanup(body) {
  const undo = [];
  try {
    return await body((fn) => undo.push(fn));
  } finally {
    for (const fn of undo.reverse()) {
      await fn();
    }
  }
}

function tempDir(defer, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  defer(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// The -allow-port value under which the agent prints to loopback printers: the ports the system
// picks for them lie in it.
const LOOPBACK_PRINTER_PORTS = '1024-65535';

// Starts the agent over HTTPS on a free port, printing to loopback printers, with any further
// flags, and waits until it accepts connections.
async function startAgent(defer, { home, certDir, args = [] }) {
  const port = await freePort();
  const child = spawn(AGENT_BINARY, ['-port', String(port), '-tls-dir', certDir, '-allow-port', LOOPBACK_PRINTER_PORTS, ...args], {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = once(child, 'exit');
  defer(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exited;
    }
  });
  const deadline = Date.now() + 20000;
  while (!(await canConnect(port))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`the agent did not start listening on ${port}:\n${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return { url: `https://127.0.0.1:${port}`, port, log: () => log };
}

// The base64 SHA-256 of a certificate's SubjectPublicKeyInfo, as Chromium's SPKI list wants it.
function spkiHash(certFile) {
  const publicKey = execFileSync('openssl', ['x509', '-in', certFile, '-noout', '-pubkey']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'DER'], { input: publicKey });
  return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}

// Puts the system trust store back as it was when this is called, once the test is over.
function restoreSystemAnchorAfterwards(defer) {
  const previous = fs.existsSync(SYSTEM_ANCHOR) ? fs.readFileSync(SYSTEM_ANCHOR) : null;
  defer(() => {
    if (process.getuid() !== 0) {
      return;
    }
    if (previous === null) {
      fs.rmSync(SYSTEM_ANCHOR, { force: true });
    } else {
      fs.writeFileSync(SYSTEM_ANCHOR, previous);
    }
    // --fresh also drops the link that a removed anchor leaves behind.
    execFileSync('update-ca-certificates', ['--fresh'], { stdio: 'ignore' });
  });
}

// Runs the agent with the flags for the test's HOME and returns its log.
function runAgent(home, args) {
  return execFileSync(AGENT_BINARY, args, {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'ignore', 'pipe'],
    encoding: 'utf8',
  });
}

// Runs the agent's own -install-cert for the test's HOME. As root the Linux flow also installs
// a system anchor: whatever was there before is put back afterwards.
function installCert(defer, { home, certDir }) {
  restoreSystemAnchorAfterwards(defer);
  runAgent(home, ['-install-cert', '-tls-dir', certDir]);
}

// Runs the agent's own -uninstall-cert for the test's HOME and returns its log.
function uninstallCert({ home }) {
  const result = spawnSync(AGENT_BINARY, ['-uninstall-cert'], {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'ignore', 'pipe'],
    encoding: 'utf8',
  });
  if (result.status !== 0) {
    throw new Error(`-uninstall-cert ended with ${result.status}:\n${result.stderr}`);
  }
  return result.stderr;
}

// A Firefox profile made as Firefox makes one, registered in profiles.ini under
// $HOME/.mozilla/firefox, where -install-cert finds it.
function createFirefoxProfile(home, name) {
  const root = path.join(home, '.mozilla', 'firefox');
  const dir = path.join(root, name);
  fs.mkdirSync(root, { recursive: true });
  execFileSync(FIREFOX, ['-headless', '-CreateProfile', `${name} ${dir}`], {
    env: { ...process.env, HOME: home },
    stdio: 'ignore',
  });
  if (!fs.readFileSync(path.join(root, 'profiles.ini'), 'utf8').includes(`Path=${name}`)) {
    throw new Error(`firefox did not register the profile ${name}`);
  }
  return dir;
}

// Debian's Firefox ESR, headless, on the profile, driven over WebDriver BiDi; it never gets a
// certificate exception, so it trusts what the profile's certificate database trusts.
async function launchFirefox(defer, { home, profile }) {
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    userDataDir: profile,
    env: { ...process.env, HOME: home },
  });
  defer(() => browser.close());
  return browser;
}

// Debian's Chromium, headless, with a fresh profile and HOME; it trusts the given server
// certificates (all issued by the agent's CA in certDir) in the way TRUST_MODE says, or with
// trust 'as-installed' through whatever the HOME's trust stores hold now.
async function launchChromium(defer, { home, certDir, serverCerts, trust = TRUST_MODE }) {
  const args = [
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (trust === 'spki-pin') {
    args.push(`--ignore-certificate-errors-spki-list=${serverCerts.map(spkiHash).join(',')}`);
  } else if (trust === 'install-cert') {
    installCert(defer, { home, certDir });
  } else if (trust !== 'as-installed') {
    throw new Error(`unknown AGENT_TRUST_MODE ${trust}`);
  }
  const profile = tempDir(defer, 'chromium-profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    env: { ...process.env, HOME: home },
  });
  defer(() => context.close());
  return context;
}

// A printer on 127.0.0.1: each connection's bytes, delivered when the agent closes it.
async function startPrinter(defer) {
  const jobs = [];
  const server = net.createServer((socket) => {
    const chunks = [];
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => jobs.push(Buffer.concat(chunks)));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  defer(() => new Promise((resolve) => server.close(resolve)));
  return { port: server.address().port, jobs };
}

function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return path.join(ARTIFACTS_DIR, name);
}

module.exports = {
  withCleanup,
  tempDir,
  freePort,
  startAgent,
  launchChromium,
  launchFirefox,
  startPrinter,
  createFirefoxProfile,
  installCert,
  uninstallCert,
  artifactPath,
};
