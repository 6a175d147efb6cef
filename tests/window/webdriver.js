// A small client of WebKit's WebDriver (WebKitWebDriver) over loopback: one session that drives
// the program's own window, the program started by the driver with the environment given here.
import { spawn } from 'node:child_process';
import net from 'node:net';

const freePort = () =>
  new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Driver {
  // Starts WebKitWebDriver; `stop` ends it (and with it whatever browser it started).
  static async start(env) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
      stdio: ['ignore', 'inherit', 'inherit'],
      env,
    });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const driver = new Driver(`http://127.0.0.1:${port}`, child, exited);
    for (let i = 0; i < 200; i += 1) {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended (${child.exitCode})`);
      try {
        const res = await fetch(`${driver.origin}/status`);
        if (res.ok) return driver;
      } catch {
        // Not listening yet.
      }
      await sleep(50);
    }
    await driver.stop();
    throw new Error('WebKitWebDriver did not start listening');
  }

  constructor(origin, child, exited) {
    this.origin = origin;
    this.child = child;
    this.exited = exited;
    this.session = null;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }

  async call(method, route, body) {
    const res = await fetch(`${this.origin}${route}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (!res.ok) {
      const v = answer.value ?? {};
      throw new Error(`${method} ${route}: ${v.error ?? res.status}: ${v.message ?? ''}`);
    }
    return answer.value;
  }

  // The program as the browser: the driver starts it and takes its main view.
  async open(binary, args = []) {
    const value = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = value.sessionId;
    return value;
  }

  async close() {
    if (!this.session) return;
    const id = this.session;
    this.session = null;
    await this.call('DELETE', `/session/${id}`).catch(() => {});
  }

  route(tail) {
    return `/session/${this.session}${tail}`;
  }

  // Runs a function body in the page: `script` is the body, `args` its arguments.
  exec(script, ...args) {
    return this.call('POST', this.route('/execute/sync'), { script, args });
  }

  // Resolves once the page has drawn two more frames: what the DOM says is then on the screen.
  painted() {
    return this.call('POST', this.route('/execute/async'), {
      script: 'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      args: [],
    });
  }

  // Polls `script` (a function body returning a truthy value when done) until it holds.
  async waitFor(script, { timeout = 30000, what = script, args = [] } = {}) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await this.exec(script, ...args);
        if (last) return last;
      } catch (e) {
        last = e;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
      await sleep(150);
    }
  }

  // The element, once the page has drawn it.
  async find(selector, timeout = 30000) {
    const end = Date.now() + timeout;
    for (;;) {
      try {
        const value = await this.call('POST', this.route('/element'), { using: 'css selector', value: selector });
        // The W3C element reference: one member whose name is fixed by the standard.
        this.elementKey = Object.keys(value)[0];
        return Object.values(value)[0];
      } catch (e) {
        if (!/no such element/.test(e.message) || Date.now() > end) throw new Error(`${selector}: ${e.message}`);
      }
      await sleep(150);
    }
  }

  // Does `act` on the element; the page may redraw it between the look-up and the act, and then
  // the new one is taken.
  async onElement(selector, act) {
    for (let tries = 0; ; tries += 1) {
      const id = await this.find(selector);
      try {
        return await act(id);
      } catch (e) {
        if (!/stale element/.test(e.message) || tries >= 20) throw e;
      }
      await sleep(100);
    }
  }

  // Real clicks and keys, through WebKit's own input.
  click(selector) {
    return this.onElement(selector, (id) => this.call('POST', this.route(`/element/${id}/click`), {}));
  }

  // The pointer rests on the element's centre, as a user's would before a tooltip shows.
  hover(selector) {
    return this.onElement(selector, (id) =>
      this.call('POST', this.route('/actions'), {
        actions: [
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [{ type: 'pointerMove', duration: 0, origin: { [this.elementKey]: id }, x: 0, y: 0 }],
          },
        ],
      }),
    );
  }

  type(selector, text, { clear = true } = {}) {
    return this.onElement(selector, async (id) => {
      if (clear) await this.call('POST', this.route(`/element/${id}/clear`), {});
      await this.call('POST', this.route(`/element/${id}/value`), { text });
    });
  }

  // Keys as a user presses them, through WebKit's own input: each a key, or [modifier, key], with
  // WebDriver's key codes (Tab '\uE004', Shift '\uE008', Enter '\uE007', Escape '\uE00C').
  press(...keys) {
    const actions = [];
    for (const k of keys) {
      const [modifier, key] = Array.isArray(k) ? k : [null, k];
      if (modifier) actions.push({ type: 'keyDown', value: modifier });
      actions.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key });
      if (modifier) actions.push({ type: 'keyUp', value: modifier });
    }
    return this.call('POST', this.route('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  text(selector) {
    return this.exec('return document.querySelector(arguments[0])?.textContent ?? null;', selector);
  }

  texts(selector) {
    return this.exec('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);', selector);
  }

  count(selector) {
    return this.exec('return document.querySelectorAll(arguments[0]).length;', selector);
  }
}
