// Drives `wendry mcp` with the official MCP client over stdio, the way Claude Code talks to
// it, against a small local service. Exits non-zero on the first mismatch.
//
// Usage: node client_test.mjs <path to wendry> <version text of that build>
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { McpError } from "@modelcontextprotocol/sdk/types.js";

import { connectWendryMcp, prepareHome } from "./mcp_client.mjs";

const [wendryArg, version] = process.argv.slice(2);
if (!wendryArg || !version) {
  console.error("usage: node client_test.mjs <wendry> <version>");
  process.exit(2);
}
const wendry = path.resolve(wendryArg);

const kProjects = {
  projects: [
    { id: "p1", user_id: "u1", name: "demo <one>", created_at: "2025-01-15T10:30:00Z" },
    { id: "p2", user_id: "u1", name: "two", created_at: "2025-01-16T08:00:00.5+02:00" },
  ],
};

const kToolNames = [
  "add_rule",
  "get_rules",
  "create_project",
  "list_projects",
  "improve",
  "link_project",
  "add_global_rule",
  "sync",
  "sync_skills",
  "sync_agents",
];

function startService() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, key: req.headers["x-api-key"] });
    if (req.method === "GET" && req.url === "/api/projects") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(kProjects));
      return;
    }
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not found");
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, requests }));
  });
}

async function expectToolError(client, params, code, message) {
  try {
    await client.callTool(params);
  } catch (err) {
    assert.ok(err instanceof McpError, `expected an McpError, got ${err}`);
    assert.equal(err.code, code);
    assert.ok(err.message.includes(message), `"${err.message}" lacks "${message}"`);
    return;
  }
  assert.fail(`calling ${params.name} succeeded`);
}

async function main() {
  const { server, requests } = await startService();
  const url = `http://127.0.0.1:${server.address().port}`;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "wendry-sdk-"));
  prepareHome(home, "sdk-key", url, version);
  const { client, stderr } = await connectWendryMcp(wendry, home, home, "wendry-sdk-test");
  try {
    assert.deepEqual(client.getServerVersion(), { name: "wendry", version });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      kToolNames,
    );
    const link = tools.find((t) => t.name === "link_project");
    assert.deepEqual(Object.keys(link.inputSchema.properties), ["create_if_missing", "name"]);
    assert.deepEqual(link.inputSchema.required, ["name"]);
    assert.deepEqual(tools.find((t) => t.name === "list_projects").inputSchema, {
      type: "object",
      properties: {},
    });

    const listed = await client.callTool({ name: "list_projects", arguments: {} });
    assert.equal(listed.isError, false);
    assert.equal(listed.content.length, 1);
    assert.equal(listed.content[0].type, "text");
    assert.ok(listed.content[0].text.includes("demo \\u003cone\\u003e"), listed.content[0].text);
    assert.deepEqual(JSON.parse(listed.content[0].text), kProjects);
    assert.deepEqual(requests, [{ method: "GET", url: "/api/projects", key: "sdk-key" }]);

    await expectToolError(client, { name: "nope", arguments: {} }, -32602, "unknown tool: nope");
    await expectToolError(
      client,
      { name: "add_rule", arguments: {} },
      -32603,
      "project_id is required",
    );

    const cachePath = path.join(home, ".xdg", "wendry", "cache.json");
    const cache = JSON.parse(fs.readFileSync(cachePath, "utf8"));
    assert.deepEqual(Object.keys(cache.projects), ["p1", "p2"]);
  } finally {
    await client.close();
    server.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
  assert.equal(stderr(), "", "the server wrote to standard error");
}

const timer = setTimeout(() => {
  console.error("FAIL: timed out");
  process.exit(1);
}, 60000);
timer.unref();

main().then(
  () => {
    console.log("PASS: MCP SDK client against wendry mcp");
  },
  (err) => {
    console.error(`FAIL: ${err.stack ?? err}`);
    process.exit(1);
  },
);
