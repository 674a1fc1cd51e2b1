// Drives the dashboard's key page in headless Chromium against the real wendry-server: sign
// in with a key, create one, see it listed, revoke it; and a form sent without its token, or
// from another site, changes nothing. Chromium is driven through the DevTools protocol over
// --remote-debugging-pipe (JSON messages ended by a NUL byte, commands on its fd 3 and
// answers on its fd 4), with a throw-away profile and no network beyond this machine.
//
// Then the session pages: a log synced through the API, found by search, opened, its tool
// call unfolded, and deleted; a suggestion accepted in the inbox; a rule edited; a post
// previewed, saved and deleted; the account's archive downloaded and read; the account
// deleted. Each page is saved as a screenshot at desktop and phone widths and
// in dark mode (PNG files in <screenshots>), with no policy violation in the console and no
// request that left 127.0.0.1.
//
// Usage: node dashboard_chromium_test.mjs <wendry-server> <chromium> [<screenshots>]
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { addUser, runTest, startServer } from "./server_process.mjs";

const [serverArg, chromium, screenshotsArg] = process.argv.slice(2);
if (!serverArg || !chromium) {
  console.error("usage: node dashboard_chromium_test.mjs <wendry-server> <chromium>");
  process.exit(2);
}
const wendryServer = path.resolve(serverArg);

// One headless Chromium and the DevTools protocol over its pipe.
class Browser {
  constructor(profile) {
    const args = [
      "--headless",
      "--remote-debugging-pipe",
      `--user-data-dir=${profile}`,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--no-proxy-server",
      // Every name but localhost resolves nowhere, so nothing leaves this machine.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
      "about:blank",
    ];
    // Chromium's sandbox refuses to run as root.
    if (process.getuid?.() === 0) {
      args.unshift("--no-sandbox");
    }
    this.child = spawn(chromium, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
    this.stderr = "";
    this.child.stderr.on("data", (chunk) => {
      this.stderr += chunk;
    });
    this.nextId = 0;
    this.pending = new Map();
    this.listeners = new Set();
    let buffered = "";
    this.child.stdio[4].on("data", (chunk) => {
      buffered += chunk;
      let end;
      while ((end = buffered.indexOf("\0")) >= 0) {
        this.dispatch(JSON.parse(buffered.slice(0, end)));
        buffered = buffered.slice(end + 1);
      }
    });
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
    this.exited.then((code) => {
      for (const { reject } of this.pending.values()) {
        reject(new Error(`chromium ended with ${code}:\n${this.stderr}`));
      }
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (message.error) {
        call.reject(new Error(`${call.method}: ${JSON.stringify(message.error)}`));
      } else {
        call.resolve(message.result);
      }
      return;
    }
    for (const listener of this.listeners) {
      listener(message);
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = ++this.nextId;
    this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
  }

  // Resolve with the first event `method` of `sessionId`.
  once(method, sessionId) {
    return new Promise((resolve) => {
      const listener = (message) => {
        if (message.method === method && message.sessionId === sessionId) {
          this.listeners.delete(listener);
          resolve(message.params);
        }
      };
      this.listeners.add(listener);
    });
  }

  async newPage() {
    const { targetId } = await this.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.send("Page.enable");
    await page.send("Network.enable");
    await page.send("Log.enable");
    await page.send("Runtime.enable");
    return page;
  }

  async close() {
    await this.send("Browser.close").catch(() => {});
    await Promise.race([this.exited, new Promise((r) => setTimeout(r, 5000))]);
    this.child.kill("SIGKILL");
  }
}

// One tab: loads pages and runs script in them; remembers the status of its last document.
class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.status = 0;
    this.requests = [];  // every address the tab asked for
    this.problems = [];  // console errors and policy reports
    browser.listeners.add((message) => {
      if (message.sessionId !== sessionId) {
        return;
      }
      if (message.method === "Network.requestWillBeSent") {
        this.requests.push(message.params.request.url);
      } else if (message.method === "Log.entryAdded" && message.params.entry.level === "error") {
        this.problems.push(message.params.entry.text);
      } else if (message.method === "Runtime.consoleAPICalled" && message.params.type === "error") {
        this.problems.push(JSON.stringify(message.params.args));
      }
    });
    browser.listeners.add((message) => {
      if (
        message.sessionId === sessionId &&
        message.method === "Network.responseReceived" &&
        message.params.type === "Document"
      ) {
        this.status = message.params.response.status;
      }
    });
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  async evaluate(expression) {
    const answer = await this.send("Runtime.evaluate", { expression, returnByValue: true });
    if (answer.exceptionDetails) {
      throw new Error(`${expression}: ${JSON.stringify(answer.exceptionDetails)}`);
    }
    return answer.result.value;
  }

  // Run `action` (a navigation, or script that sends a form) and wait for the page it loads.
  async load(action) {
    const loaded = this.browser.once("Page.loadEventFired", this.sessionId);
    this.status = 0;
    await action();
    await loaded;
  }

  goto(url) {
    return this.load(() => this.send("Page.navigate", { url }));
  }

  // Send the form that `selector` finds the way a click on its button would.
  submit(selector) {
    return this.load(() => this.evaluate(`document.querySelector(${JSON.stringify(selector)}).requestSubmit()`));
  }

  // Open `from`, a page that sends a form on to `origin`, and wait for where the form led.
  async followForm(from, origin) {
    await this.send("Page.navigate", { url: from });
    const arrived = `location.origin === ${JSON.stringify(origin)} && document.readyState === "complete"`;
    for (;;) {
      // The page's script context goes away as it navigates: try again.
      if (await this.evaluate(arrived).catch(() => false)) {
        return;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  text() {
    return this.evaluate("document.body.innerText");
  }

  // Save the whole page as `name`.png in `dir`, at `width` pixels, dark or light.
  async screenshot(dir, name, { width = 1280, dark = false } = {}) {
    await this.send("Emulation.setDeviceMetricsOverride", {
      width, height: width < 600 ? 844 : 800, deviceScaleFactor: 1, mobile: width < 600,
    });
    await this.send("Emulation.setEmulatedMedia", {
      features: [{ name: "prefers-color-scheme", value: dark ? "dark" : "light" }],
    });
    const { data } = await this.send("Page.captureScreenshot", {
      format: "png", captureBeyondViewport: true,
    });
    fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(data, "base64"));
  }

  // The keys listed: [{prefix, status}] in table order.
  keys() {
    return this.evaluate(`[...document.querySelectorAll("tr")].slice(1).map((row) => ({
      prefix: row.cells[0].innerText.replace("…", ""), name: row.cells[1].innerText,
      status: row.cells[3].innerText }))`);
  }
}

// A page on another site (localhost, where the service is 127.0.0.1) that sends a form to the
// service as soon as it loads.
function startOtherSite() {
  let html = "";
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(html);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const url = `http://localhost:${server.address().port}/`;
      const setForm = (action, fields) => {
        const inputs = Object.entries(fields)
          .map(([name, value]) => `<input type="hidden" name="${name}" value="${value}">`)
          .join("");
        html = `<!DOCTYPE html><form method="post" action="${action}">${inputs}</form>
<script>document.forms[0].submit()</script>`;
      };
      resolve({ server, url, setForm });
    });
  });
}

async function apiStatus(url, key) {
  const answer = await fetch(`${url}/api/projects`, { headers: { "X-API-Key": key } });
  return answer.status;
}

// Register `log` at `logPath` for the user of `key` and upload it.
async function syncLog(url, key, logPath, log) {
  const reg = await fetch(`${url}/api/sync`, {
    method: "POST",
    headers: { "X-API-Key": key, "Content-Type": "application/json" },
    body: JSON.stringify({ files: [{ path: logPath, size: Buffer.byteLength(log), tool: "claude-code" }] }),
  });
  assert.equal(reg.status, 200);
  const { results } = await reg.json();
  const put = await fetch(results[0].url, { method: "PUT", body: log });
  assert.equal(put.status, 200);
}

function line(record) {
  return JSON.stringify(record) + "\n";
}

// A log with markup where a careless page would run it, and text to find.
function hostileLog() {
  // Yesterday, so that the overview's chart of the last 30 days shows it.
  const day = new Date(Date.now() - 86400000).toISOString().slice(0, 10);
  const at = (s) => `${day}T09:${String(s).padStart(2, "0")}:00Z`;
  let log = line({ type: "summary", summary: "Fix the <b>build</b></title>" });
  log += line({ type: "user", uuid: "u1", sessionId: "s", timestamp: at(0),
    message: { role: "user", content: "<script>alert(1)</script> why does the build fail?" } });
  log += line({ type: "assistant", uuid: "a1", sessionId: "s", timestamp: at(1),
    message: { role: "assistant", model: "claude-opus-4", content: [
      { type: "thinking", thinking: "Check the **Makefile** first." },
      { type: "tool_use", id: "t1", name: "Bash", input: { command: 'make "><img src=x onerror=alert(2)>' } },
    ], usage: { input_tokens: 1200, output_tokens: 300 } } });
  log += line({ type: "user", uuid: "u2", sessionId: "s", timestamp: at(2),
    message: { role: "user", content: [{ type: "tool_result", tool_use_id: "t1", content: "make: *** missing separator" }] } });
  log += line({ type: "assistant", uuid: "a2", sessionId: "s", timestamp: at(3),
    message: { role: "assistant", model: "claude-opus-4", content: [{ type: "text",
      text: "## Cause\n\nThe **Makefile** uses spaces, not tabs:\n\n```make\nall:\n    cc -o app main.c\n```\n\n- replace the spaces\n- run `make` again\n\nSee [the manual](https://www.gnu.org/software/make/) or [this](javascript:alert(3))." }],
      usage: { input_tokens: 1500, output_tokens: 400 } } });
  return log;
}

const views = [
  ["desktop", { width: 1280 }],
  ["phone", { width: 390 }],
  ["dark", { width: 1280, dark: true }],
  ["phone-dark", { width: 390, dark: true }],
];

// Save the page as `name` in every view.
async function shootViews(page, shots, name) {
  for (const [view, options] of views) {
    await page.screenshot(shots, `${name}-${view}`, options);
  }
}

async function sessionPages(page, url, key, shots) {
  fs.mkdirSync(shots, { recursive: true });
  await syncLog(url, key, "-home-alice-app/one.jsonl", hostileLog());
  page.requests = [];
  page.problems = [];
  const shoot = (name) => shootViews(page, shots, name);

  await page.goto(`${url}/dashboard`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Overview/);
  assert.equal(await page.evaluate('document.querySelectorAll("svg.chart rect").length'), 30);
  await shoot("overview");

  await page.goto(`${url}/dashboard/sessions`);
  await page.evaluate('document.getElementById("q").value = "separator"');
  await page.submit("form.filters");
  assert.equal(page.status, 200);
  assert.equal(await page.evaluate('document.querySelector(".hits mark").innerText'), "separator");
  await shoot("search");

  await page.load(() => page.evaluate('document.querySelector(".hits a").click()'));
  assert.equal(page.status, 200);
  assert.equal(await page.evaluate("document.title"), "Fix the <b>build</b></title> · Wendry");
  assert.equal(await page.evaluate('document.querySelectorAll("script, img").length'), 0);
  assert.equal(await page.evaluate('document.querySelectorAll("a[href^=javascript]").length'), 0);
  assert.match(await page.evaluate('document.querySelector("details.tool summary").innerText'), /Bash make "><img/);
  assert.equal(await page.evaluate('document.querySelector("details.tool").open'), false);
  await page.evaluate('document.querySelectorAll("details").forEach((d) => { d.open = true; })');
  await shoot("session");

  await page.submit('form[action$="/delete"]');
  assert.equal(page.status, 200);
  assert.match(await page.text(), /No sessions\./);
  await shoot("deleted");

  const made = await fetch(`${url}/api/suggestions`, {
    method: "POST",
    headers: { "X-API-Key": key, "Content-Type": "application/json" },
    body: JSON.stringify({ scope: "global", instruction: "Use tabs in <Makefile> recipes", reasoning: "make failed" }),
  });
  assert.equal(made.status, 201);
  await page.goto(`${url}/dashboard/suggestions`);
  assert.match(await page.text(), /Use tabs in <Makefile> recipes/);
  await shoot("suggestions");
  await page.submit('form[action$="/accept"]');
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Accepted: it is a rule now\./);
  assert.match(await page.text(), /Decided[\s\S]*accepted/);

  assert.deepEqual(page.problems, [], "no console error or policy violation");
  // data: addresses are the browser's own pictures (the date fields' icons): no network.
  const away = page.requests.filter((u) => !u.startsWith(`${url}/`) && !u.startsWith("data:"));
  assert.deepEqual(away, [], "no request left the service");
}

async function api(url, key, method, route, body) {
  const answer = await fetch(`${url}${route}`, {
    method,
    headers: { "X-API-Key": key, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(answer.status, 201, `${route}: ${await answer.clone().text()}`);
  return answer.json();
}

// Click what `selector` finds and wait for the page it loads.
function click(page, selector) {
  return page.load(() => page.evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`));
}

function setValue(page, selector, value) {
  return page.evaluate(`document.querySelector(${JSON.stringify(selector)}).value = ${JSON.stringify(value)}`);
}

// Projects and rules, posts, and the account: a rule edited, a post previewed, saved and
// deleted, the archive downloaded and read, and at last the account deleted.
async function recordPages(browser, page, url, key, shots) {
  const shoot = (name) => shootViews(page, shots, name);
  page.requests = [];
  page.problems = [];
  const project = await api(url, key, "POST", "/api/projects", { name: "web <app>" });
  const rule = await api(url, key, "POST", "/api/rules", { project_id: project.id, content: "Run <make test> first" });
  const post = await api(url, key, "POST", "/api/posts", {
    title: "Fixing <make>", slug: "fixing-make", content: "Draft", tags: ["make"], is_draft: true,
  });

  await page.goto(`${url}/dashboard/projects`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /web <app>[\s\S]*Run <make test> first/);
  await shoot("projects");
  await click(page, `a[href="/dashboard/rules/${rule.id}"]`);
  assert.equal(await page.evaluate("document.getElementById('content').value"), "Run <make test> first");
  await setValue(page, "#content", "Run <make check> first");
  await page.submit(`form[action="/dashboard/rules/${rule.id}"]`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Run <make check> first/);
  assert.doesNotMatch(await page.text(), /make test/);

  await page.goto(`${url}/dashboard/posts`);
  assert.match(await page.text(), /Fixing <make>\s+draft/);
  await shoot("posts");
  await click(page, `a[href="/dashboard/posts/${post.id}"]`);
  await click(page, `a[href="/dashboard/posts/${post.id}/edit"]`);
  await setValue(page, "#title", "Fixing make");
  await setValue(page, "#content", "## Why\n\nUse **tabs**, not <spaces>.");
  await page.evaluate('document.querySelector("input[name=draft]").checked = false');
  await click(page, 'button[value="preview"]');
  assert.equal(page.status, 200);
  assert.equal(await page.evaluate('document.querySelector(".preview strong").innerText'), "tabs");
  assert.match(await page.evaluate('document.querySelector(".preview").innerText'), /not <spaces>/);
  await shoot("post-preview");
  await click(page, 'button[value="save"]');
  assert.equal(page.status, 200);
  assert.equal(await page.evaluate('document.querySelector("h1").innerText'), "Fixing make");
  assert.match(await page.text(), /published/);
  await shoot("post");
  await page.submit('form[action$="/delete"]');
  assert.match(await page.text(), /Delete the post .*Fixing make.*\?/);
  await page.submit('form[action$="/delete"]');
  assert.equal(page.status, 200);
  assert.match(await page.text(), /No posts yet/);

  // The archive, downloaded as a person would, from the account page.
  const log = hostileLog();
  await syncLog(url, key, "-home-alice-app/two.jsonl", log);
  await page.goto(`${url}/dashboard/account`);
  await shoot("account");
  const downloads = path.join(path.dirname(shots), `downloads-${process.pid}`);
  fs.mkdirSync(downloads, { recursive: true });
  try {
    await browser.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
    const done = new Promise((resolve) => {
      const listener = (message) => {
        if (message.method === "Browser.downloadProgress" && message.params.state !== "inProgress") {
          browser.listeners.delete(listener);
          resolve(message.params.state);
        }
      };
      browser.listeners.add(listener);
    });
    await page.evaluate('document.querySelector("a[href=\'/dashboard/account/export\']").click()');
    assert.equal(await done, "completed");
    const [archive] = fs.readdirSync(downloads);
    assert.match(archive, /^wendry-alice-\d{4}-\d{2}-\d{2}\.tar\.gz$/);
    const file = path.join(downloads, archive);
    const listed = execFileSync("tar", ["-tzf", file], { encoding: "utf8" }).split("\n").filter(Boolean).sort();
    assert.deepEqual(listed, [
      "account.json", "agents.json", "posts.json", "projects.json", "rules.json",
      "sessions.json", "sessions/-home-alice-app/two.jsonl", "skills.json", "suggestions.json",
    ]);
    assert.equal(execFileSync("tar", ["-xzOf", file, "sessions/-home-alice-app/two.jsonl"], { encoding: "utf8" }), log);
    const read = (name) => JSON.parse(execFileSync("tar", ["-xzOf", file, name], { encoding: "utf8" }));
    assert.equal(read("account.json").name, "alice");
    assert.deepEqual(read("rules.json").map((r) => r.content).sort(),
      ["Run <make check> first", "Use tabs in <Makefile> recipes"]);
    assert.deepEqual(read("projects.json").map((p) => p.name), ["web <app>"]);
    assert.deepEqual(read("posts.json"), []);
    assert.deepEqual(read("sessions.json").map((r) => r.path), ["-home-alice-app/two.jsonl"]);
  } finally {
    fs.rmSync(downloads, { recursive: true, force: true });
  }

  // Everything goes once the name is typed; the browser is signed out.
  await setValue(page, "#confirm", "alice");
  await page.submit('form[action="/dashboard/account/delete"]');
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Sign in/);
  assert.equal(await apiStatus(url, key), 401);
  await shoot("signed-out");

  assert.deepEqual(page.problems, [], "no console error or policy violation");
  const away = page.requests.filter((u) => !u.startsWith(`${url}/`) && !u.startsWith("data:"));
  assert.deepEqual(away, [], "no request left the service");
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "wendry-chromium-"));
  const { child, url, admin } = await startServer(wendryServer, path.join(root, "data"));
  const other = await startOtherSite();
  const browser = new Browser(path.join(root, "profile"));
  try {
    const key = addUser(admin, "alice");
    const page = await browser.newPage();
    const dashboard = `${url}/dashboard/keys`;

    await page.goto(dashboard);
    assert.equal(page.status, 200);
    await page.evaluate(`document.querySelector("input[name=api_key]").value = ${JSON.stringify(key)}`);
    await page.submit('form[action="/dashboard/login"]');
    assert.match(await page.text(), /Signed in as alice/);
    await page.goto(dashboard);
    assert.match(await page.text(), /API keys of alice/);
    const { cookies } = await page.send("Network.getCookies", { urls: [dashboard] });
    const session = cookies.find((c) => c.name === "wendry_session");
    assert.ok(session, JSON.stringify(cookies));
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, "Strict");
    assert.equal(await page.evaluate("document.cookie"), "", "scripts see no cookie");
    assert.deepEqual(await page.keys(), [{ prefix: key.slice(0, 12), name: "", status: "active" }]);

    await page.evaluate(`document.querySelector("input[name=name]").value = "laptop"`);
    await page.submit('form[action="/dashboard/keys"]');
    assert.equal(page.status, 200);
    const made = await page.evaluate('document.getElementById("new-key").innerText');
    assert.match(made, /^wdy_[0-9a-f]{64}$/);
    assert.deepEqual(
      (await page.keys()).map((k) => k.prefix),
      [key.slice(0, 12), made.slice(0, 12)],
    );
    assert.equal(await apiStatus(url, made), 200);

    assert.deepEqual(
      (await page.keys()).map((k) => k.name),
      ["", "laptop"],
    );
    // The key of this sign-in has no revoke button.
    assert.equal(
      await page.evaluate(`document.querySelector("tr:nth-child(2) form") === null`),
      true,
    );

    // Revoke the new key from its row: the page asks first, without a script.
    await page.submit(`tr:nth-child(3) form[action="/dashboard/keys/revoke"]`);
    assert.match(await page.text(), /Revoke key .*\(laptop\)\?/);
    assert.equal(await apiStatus(url, made), 200);
    await page.submit('form[action="/dashboard/keys/revoke"]');
    assert.match(await page.text(), /Key \d+ revoked\./);
    assert.deepEqual(
      (await page.keys()).map((k) => k.status),
      ["active", "revoked"],
    );
    assert.equal(await apiStatus(url, made), 401);
    assert.equal(await apiStatus(url, key), 200);

    // The create form without its token is refused and creates nothing.
    const csrf = await page.evaluate('document.querySelector("input[name=csrf]").value');
    await page.evaluate(
      'document.querySelector(\'form[action="/dashboard/keys"] input[name=csrf]\').remove()',
    );
    await page.submit('form[action="/dashboard/keys"]');
    assert.equal(page.status, 403);
    assert.match(await page.text(), /invalid form token/);
    await page.goto(dashboard);
    assert.equal((await page.keys()).length, 2);

    // From another site, even with the right token, the session cookie is not sent: nothing
    // is created, and the browser stays signed in.
    other.setForm(dashboard, { csrf });
    await page.followForm(other.url, url);
    assert.match(await page.text(), /Sign in/);
    await page.goto(dashboard);
    assert.match(await page.text(), /API keys of alice/);
    assert.equal((await page.keys()).length, 2);
    // Nor can another site sign the browser in to an account of its choosing.
    const bob = addUser(admin, "bob");
    other.setForm(`${url}/dashboard/login`, { api_key: bob, csrf: "0".repeat(64) });
    await page.followForm(other.url, url);
    assert.equal(page.status, 403);
    await page.goto(dashboard);
    assert.match(await page.text(), /API keys of alice/);

    const shots = screenshotsArg ?? path.join(root, "screenshots");
    await sessionPages(page, url, key, shots);
    await recordPages(browser, page, url, key, shots);
  } finally {
    await browser.close();
    other.server.close();
    child.kill("SIGTERM");
    fs.rmSync(root, { recursive: true, force: true });
  }
}

runTest("the dashboard in headless Chromium", main);
