// Shared helpers for the browser tests: start the demo service, the asset
// server and Debian's Chromium, and collect what pages write to the console.
//
// Every child process started here is ended by its stop() and, as a last
// resort, when the test process exits, so a failing test never leaves a
// service holding the port for the next one.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

/** The build's service origin: what the pages' API_BASE_URL points at. */
export const SERVICE_ORIGIN = process.env.MIREVANE_SERVICE_ORIGIN ?? 'http://127.0.0.1:8787';

/** Port of the build's service origin; start the demo service here when the pages must reach it. */
export const SERVICE_PORT = Number(new URL(SERVICE_ORIGIN).port || 80);

/** The demo service's default account (its --demo-email and --demo-password defaults). */
export const DEMO_EMAIL = 'demo@mirevane.example';
export const DEMO_PASSWORD = 'mirevane-demo';

/** Host name under which pages of the asset server are loaded in Chromium. */
export const APP_HOST = 'mirevane.localhost';

/** Flags every Chromium of the tests runs with (headless comes from launch()). */
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  `--host-resolver-rules=MAP ${APP_HOST} 127.0.0.1`,
];

const START_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 5000;
const PORT_WAIT_MS = 120000;
const LISTENING_LINE = /listening on (http:\/\/127\.0\.0\.1:(\d+))/;

const liveChildren = new Set();
process.on('exit', () => {
  for (const child of liveChildren) child.kill('SIGKILL');
});

function buildDir() {
  return process.env.MIREVANE_BUILD_DIR ?? path.resolve('build');
}

function firstExisting(candidates) {
  return candidates.find((file) => file && existsSync(file));
}

/** Path of the demo service binary. */
export function demoServiceBinary() {
  const file = firstExisting([
    process.env.MIREVANE_DEMO_SERVICE,
    path.join(buildDir(), 'tools/demo-service/mirevane-demo-service'),
  ]);
  if (!file) throw new Error('demo service binary not found: set MIREVANE_DEMO_SERVICE');
  return file;
}

/** Path of the asset server binary. */
export function assetServerBinary() {
  const file = firstExisting([
    process.env.MIREVANE_ASSET_SERVER,
    path.join(buildDir(), 'tools/mirevane-asset-server'),
    path.join(buildDir(), 'tools/asset-server/mirevane-asset-server'),
    path.join(buildDir(), 'tools/mirevane_asset_server'),
  ]);
  if (!file) throw new Error('asset server binary not found: set MIREVANE_ASSET_SERVER');
  return file;
}

/**
 * Spawns a server that prints "listening on http://127.0.0.1:PORT" and
 * resolves once it has. Resolves to {child, port, output()}; output() is all
 * it wrote so far (stdout and stderr).
 */
function spawnListening(file, args) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  liveChildren.add(child);
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (output += chunk));
  child.once('exit', () => liveChildren.delete(child));

  return new Promise((resolve, reject) => {
    let settled = false;
    const onEarlyExit = (code, signal) => fail(`exited early (${code ?? signal})`);
    const fail = (why) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(file)} ${args.join(' ')}: ${why}\n${output}`));
    };
    const timer = setTimeout(() => fail('no listening line in time'), START_TIMEOUT_MS);
    child.once('error', (error) => fail(error.message));
    child.once('exit', onEarlyExit);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = LISTENING_LINE.exec(output);
      if (match && !settled) {
        settled = true;
        clearTimeout(timer);
        child.off('exit', onEarlyExit);
        resolve({ child, port: Number(match[2]), output: () => output });
      }
    });
  });
}

/**
 * Like spawnListening, but when a fixed port is still taken (say by a service
 * of another test run on the same machine that is about to end) tries again
 * for a while instead of failing at once.
 */
async function spawnWaitingForPort(file, args, port) {
  const deadline = Date.now() + PORT_WAIT_MS;
  for (;;) {
    try {
      return await spawnListening(file, args);
    } catch (error) {
      const taken = port !== 0 && /cannot listen/.test(error.message);
      if (!taken || Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
}

/** Ends a child with SIGTERM, then SIGKILL; resolves to its exit code or signal. */
function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve(child.exitCode ?? child.signalCode);
  }
  return new Promise((resolve) => {
    const killer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    child.once('exit', (code, signal) => {
      clearTimeout(killer);
      resolve(code ?? signal);
    });
    child.kill('SIGTERM');
  });
}

async function getJson(url, init) {
  const response = await fetch(url, init);
  if (!response.ok) throw new Error(`${init?.method ?? 'GET'} ${url}: HTTP ${response.status}`);
  return response.json();
}

/**
 * Starts the demo service.
 *   port:         0 (default) picks a free port; SERVICE_PORT serves the pages.
 *   faults:       fault modes, e.g. ['503'] or ['slow-login'] (see the service's README).
 *   allowOrigins: extra CORS origins besides the app origins, e.g. an asset server's origin.
 *   extraArgs:    further command-line arguments.
 * Resolves to {origin, port, output(), stop(), state(), reset(), release()}:
 *   state()   the service's /__demo/state (sign-ins, dashboard hits with a session, ...)
 *   reset()   zeroes the counters and forgets all sessions
 *   release() lets held answers (never-answers, stalled-body) finish now
 *   stop()    SIGTERM, resolves to the exit code (0 on a clean end)
 */
export async function startDemoService({
  port = 0,
  faults = [],
  allowOrigins = [],
  extraArgs = [],
} = {}) {
  const args = ['--port', String(port)];
  for (const fault of [faults].flat()) args.push('--fault', fault);
  for (const origin of [allowOrigins].flat()) args.push('--allow-origin', origin);
  args.push(...extraArgs);
  const started = await spawnWaitingForPort(demoServiceBinary(), args, port);
  const origin = `http://127.0.0.1:${started.port}`;
  return {
    origin,
    port: started.port,
    process: started.child,
    output: started.output,
    stop: () => stopChild(started.child),
    state: () => getJson(`${origin}/__demo/state`),
    reset: () => getJson(`${origin}/__demo/reset`, { method: 'POST' }),
    release: () => getJson(`${origin}/__demo/release`, { method: 'POST' }),
  };
}

/**
 * Signs in to a demo service from node, as the pages would, and returns the
 * answer's user record and the session cookie in the form Playwright's
 * context.addCookies() takes. Chromium does not keep the service's cookie
 * when the sign-in comes from another site over plain http (see the demo
 * service's README), so tests that need a signed-in console page hand it over
 * this way.
 */
export async function signInFromNode(service, { email = DEMO_EMAIL, password = DEMO_PASSWORD } = {}) {
  const form = new FormData();
  form.append('email', email);
  form.append('password', password);
  form.append('lang', 'zh-CN');
  const response = await fetch(`${service.origin}/admin/api_login.php`, { method: 'POST', body: form });
  const answer = await response.json();
  const header = response.headers.getSetCookie().find((c) => c.startsWith('mirevane_session='));
  const [name, value] = header ? header.split(';')[0].split('=') : [];
  return { answer, cookie: header ? { name, value, url: service.origin } : null };
}

/**
 * Starts the asset server (the program's app-origin handler on loopback).
 * Pages are to be loaded from the returned origin, http://mirevane.localhost:PORT,
 * which Chromium launched by launchBrowser() resolves to 127.0.0.1.
 *   origin:    passed on as --origin when given
 *   extraArgs: further command-line arguments
 * Resolves to {origin, port, output(), stop()}.
 */
export async function startAssetServer({ origin, extraArgs = [] } = {}) {
  const args = ['--port', '0'];
  if (origin) args.push('--origin', origin);
  args.push(...extraArgs);
  const started = await spawnListening(assetServerBinary(), args);
  return {
    origin: `http://${APP_HOST}:${started.port}`,
    port: started.port,
    process: started.child,
    output: started.output,
    stop: () => stopChild(started.child),
  };
}

/**
 * A throw-away page server on loopback for pages a test writes itself.
 * pages maps a path ("/page.html") to a string of HTML or to
 * {body, type, status, headers}. Other paths get 404.
 * Resolves to {origin (http://mirevane.localhost:PORT), port, requests, stop()};
 * requests lists {method, url, headers} of every request it received.
 */
export function startPageServer(pages = {}) {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push({ method: request.method, url: request.url, headers: request.headers });
    const page = pages[new URL(request.url, 'http://x').pathname];
    if (page === undefined) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    const spec = typeof page === 'string' ? { body: page } : page;
    response.writeHead(spec.status ?? 200, {
      'content-type': spec.type ?? 'text/html; charset=utf-8',
      'cache-control': 'no-store',
      ...spec.headers,
    });
    response.end(spec.body ?? '');
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://${APP_HOST}:${port}`,
        port,
        requests,
        stop: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(() => done());
          }),
      });
    });
  });
}

/** Launches Debian's Chromium headless with the test flags plus any extra args. */
export function launchBrowser({ args = [], ...options } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
    ...options,
  });
}

/**
 * Collects the console messages of a page as {type, text} in arrival order
 * ("log", "warning", "error", ...). The returned array keeps filling.
 */
export function collectConsole(page) {
  const messages = [];
  page.on('console', (message) => messages.push({ type: message.type(), text: message.text() }));
  return messages;
}

/**
 * Resolves with the first collected message whose text contains `text`
 * (or satisfies `text` when it is a function); rejects after timeoutMs.
 */
export async function waitForConsole(messages, text, { timeoutMs = 10000 } = {}) {
  const matches =
    typeof text === 'function' ? text : (message) => message.text.includes(text);
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = messages.find(matches);
    if (found) return found;
    if (Date.now() > deadline) {
      const seen = messages.map((m) => `  ${m.type}: ${m.text}`).join('\n');
      throw new Error(`console line not seen: ${text}\nseen:\n${seen}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
