// Drives `wendry mcp` with the official MCP client over stdio against the real
// wendry-server: projects, rules, suggestions, the sync registration and the skill and agent
// sync tools. Exits non-zero on the first mismatch.
//
// Usage: node mcp_sdk_server_test.mjs <wendry> <wendry-server> <version text of that build>
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { connectWendryMcp, prepareHome } from "./mcp_client.mjs";

import { addUser, runTest, startServer } from "./server_process.mjs";

const [wendryArg, serverArg, version] = process.argv.slice(2);
if (!wendryArg || !serverArg || !version) {
  console.error("usage: node mcp_sdk_server_test.mjs <wendry> <wendry-server> <version>");
  process.exit(2);
}
const wendry = path.resolve(wendryArg);
const wendryServer = path.resolve(serverArg);

function text(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.content[0].text;
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "wendry-sdk-server-"));
  const data = path.join(root, "data");
  const home = path.join(root, "home");
  const { child, url, admin } = await startServer(wendryServer, data);
  const key = addUser(admin, "alice");
  fs.writeFileSync(path.join(root, "skill.md"), "Review the diff.");
  admin("skill", "add", "--builtin", "review", path.join(root, "skill.md"));
  admin("agent", "add", "--user", "alice", "--model", "sonnet", "helper", path.join(root, "skill.md"));

  prepareHome(home, key, url, version);
  const work = path.join(home, "work");
  fs.mkdirSync(work);

  const { client, stderr } = await connectWendryMcp(wendry, home, work, "wendry-sdk-server-test");
  try {
    const call = (name, args = {}) => client.callTool({ name, arguments: args });

    const created = JSON.parse(text(await call("create_project", { name: "app" })));
    assert.equal(created.name, "app");
    assert.match(created.id, /^[0-9a-f-]{36}$/);
    const listed = JSON.parse(text(await call("list_projects")));
    assert.deepEqual(
      listed.projects.map((p) => p.id),
      [created.id],
    );

    text(await call("add_rule", { project_id: created.id, content: "Use tabs" }));
    text(await call("add_global_rule", { rule: "Be brief" }));
    const rules = JSON.parse(text(await call("get_rules", { project_id: created.id })));
    assert.deepEqual(rules, {
      profiles: ["Global"],
      project: { name: "app" },
      rules: ["Use tabs", "Be brief"],
    });

    // Not linked yet: improve files a suggestion; once linked, a rule of the project.
    text(await call("improve", { rule: "Check errors" }));
    const answer = await fetch(`${url}/api/suggestions`, { headers: { "X-API-Key": key } });
    const pending = await answer.json();
    assert.deepEqual(
      pending.suggestions.map((s) => s.instruction),
      ["Check errors"],
    );
    text(await call("link_project", { name: "app" }));
    assert.ok(fs.existsSync(path.join(work, ".wendry")));
    text(await call("improve", { rule: "Run tests" }));
    const after = JSON.parse(text(await call("get_rules", { project_id: created.id })));
    assert.deepEqual(after.rules, ["Use tabs", "Run tests", "Be brief"]);

    const synced = text(
      await call("sync", { files: [{ path: "/h/s.jsonl", size: 5, title: "t", message_count: 1 }] }),
    );
    assert.ok(synced.includes(`${url}/upload/`), synced);

    text(await call("sync_skills"));
    assert.equal(
      fs.readFileSync(path.join(home, ".claude", "skills", "review", "SKILL.md"), "utf8"),
      "---\nname: review\n---\n\nReview the diff.",
    );
    text(await call("sync_agents"));
    assert.equal(
      fs.readFileSync(path.join(home, ".claude", "agents", "helper", "AGENT.md"), "utf8"),
      "---\nname: helper\nmodel: sonnet\n---\n\nReview the diff.",
    );
  } finally {
    await client.close();
    child.kill("SIGTERM");
    fs.rmSync(root, { recursive: true, force: true });
  }
  assert.equal(stderr(), "", "the MCP server wrote to standard error");
}

runTest("MCP SDK client through wendry mcp against wendry-server", main);
