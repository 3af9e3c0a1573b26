// A small W3C WebDriver client over HTTP on loopback, for WebKitWebDriver
// (Debian's webkit2gtk-driver) driving the desktop application. It starts the
// driver on a free port, opens one session and speaks the few commands the
// tests need. Not for concurrent use of one session from several callers.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export const kDriverPath = '/usr/bin/WebKitWebDriver';
// The W3C key of web element references.
const kElementKey = 'element-6066-11e4-a52e-4f735466cecf';

/** A free TCP port on 127.0.0.1. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** A failed command: the W3C error code ("no such element", …) and its message. */
export class WebDriverError extends Error {
  constructor(command, error, message) {
    super(`${command}: ${error}: ${message}`);
    this.error = error;
  }
}

/** WebKitWebDriver on a free loopback port; stop() ends it. */
export class Driver {
  static async start(options = {}) {
    // The free port may be taken again before the driver binds it: a few tries.
    for (let attempt = 1; ; ++attempt) {
      try {
        return await Driver.#startOnce(options);
      } catch (e) {
        if (attempt === 3) throw e;
      }
    }
  }

  static async #startOnce({ path = kDriverPath, env = process.env, log = () => {} }) {
    const port = await freePort();
    const child = spawn(path, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => log(String(d)));
    child.stderr.on('data', (d) => log(String(d)));
    const exited = new Promise((resolve) => child.once('exit', resolve));
    const driver = new Driver(`http://127.0.0.1:${port}`, child, exited);
    for (let i = 0; i < 100; ++i) {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
      try {
        const status = await driver.request('GET', '/status', undefined, { timeoutMs: 2000 });
        if (status?.ready !== undefined) return driver;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    child.kill('SIGKILL');
    await exited;
    throw new Error('WebKitWebDriver did not answer on its port');
  }

  constructor(base, child, exited) {
    this.base = base;
    this.child = child;
    this.exited = exited;
  }

  /** One HTTP command; its `value`, or a WebDriverError. */
  async request(method, path, body, { timeoutMs = 60_000 } = {}) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await response.text();
    let answer = null;
    try {
      answer = JSON.parse(text);
    } catch {
      throw new WebDriverError(`${method} ${path}`, 'bad answer', `${response.status} ${text.slice(0, 200)}`);
    }
    const value = answer?.value ?? null;
    if (!response.ok || (value && typeof value === 'object' && 'error' in value && value.error)) {
      throw new WebDriverError(`${method} ${path}`, value?.error ?? String(response.status), value?.message ?? text);
    }
    return value;
  }

  /** A new session with `capabilities` (alwaysMatch). */
  async newSession(capabilities, { timeoutMs = 60_000 } = {}) {
    const value = await this.request('POST', '/session', { capabilities: { alwaysMatch: capabilities } }, { timeoutMs });
    return new Session(this, value.sessionId);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const killed = await Promise.race([this.exited.then(() => true), sleep(5000).then(() => false)]);
      if (!killed) this.child.kill('SIGKILL');
    }
    await this.exited;
  }
}

/** One session: the commands the tests use. */
export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  cmd(method, path, body, options) {
    return this.driver.request(method, `/session/${this.id}${path}`, body, options);
  }

  url() {
    return this.cmd('GET', '/url');
  }
  title() {
    return this.cmd('GET', '/title');
  }
  /** Runs `script` (a function body) with `args`; its return value. */
  execute(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  /** Runs `script` whose last argument is the callback to call with the result. */
  executeAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args });
  }
  /** The elements matching the CSS selector (maybe none). */
  async findAll(css) {
    const found = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return found.map((e) => new Element(this, e[kElementKey]));
  }
  async find(css) {
    const found = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return new Element(this, found[kElementKey]);
  }
  /** A PNG of the window's page. */
  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }
  setTimeouts(timeouts) {
    return this.cmd('POST', '/timeouts', timeouts);
  }
  /** Closes the current window; the handles that remain. */
  closeWindow() {
    return this.cmd('DELETE', '/window');
  }
  delete() {
    return this.driver.request('DELETE', `/session/${this.id}`);
  }

  /** Waits until `check()` gives a truthy value (exceptions count as not yet); that value. */
  async waitFor(what, check, { timeoutMs = 30_000, everyMs = 100 } = {}) {
    const end = Date.now() + timeoutMs;
    let last = null;
    for (;;) {
      try {
        const value = await check();
        if (value) return value;
      } catch (e) {
        last = e;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
      await sleep(everyMs);
    }
  }

  /** Waits for an element matching `css` that is displayed; the element. */
  waitForElement(css, options) {
    return this.waitFor(
      css,
      async () => {
        for (const e of await this.findAll(css)) {
          if (await e.displayed()) return e;
        }
        return null;
      },
      options,
    );
  }

  /** Waits for the page's text to hold `text`. */
  waitForText(text, options) {
    return this.waitFor(`"${text}"`, () => this.execute('return document.body.innerText.includes(arguments[0]);', text), options);
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  cmd(method, path, body) {
    return this.session.cmd(method, `/element/${this.id}${path}`, body);
  }
  click() {
    return this.cmd('POST', '/click', {});
  }
  clear() {
    return this.cmd('POST', '/clear', {});
  }
  type(text) {
    return this.cmd('POST', '/value', { text });
  }
  text() {
    return this.cmd('GET', '/text');
  }
  displayed() {
    return this.cmd('GET', '/displayed');
  }
  enabled() {
    return this.cmd('GET', '/enabled');
  }
  property(name) {
    return this.cmd('GET', `/property/${name}`);
  }
  async findAll(css) {
    const found = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return found.map((e) => new Element(this.session, e[kElementKey]));
  }
}
