// What the MCP SDK tests share: a throw-away home where `wendry` is signed in to a service
// and its plugin is up to date, and the SDK's client connected to `wendry mcp` run there.
import fs from "node:fs";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// Write `home`'s configuration: API key `key` for the service at `url`, and the installed
// plugin of version `version`, matching the build, so that start-up has nothing to install.
export function prepareHome(home, key, url, version) {
  fs.mkdirSync(path.join(home, ".config", "wendry"), { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    path.join(home, ".config", "wendry", "config.json"),
    JSON.stringify({ api_key: key, api_url: url }),
    { mode: 0o600 },
  );
  fs.mkdirSync(path.join(home, ".claude"), { recursive: true });
  fs.writeFileSync(path.join(home, ".claude", "wendry-plugin-version"), version);
}

// Start `wendry mcp` with HOME `home` in `cwd` and connect a client named `name` to it;
// return the client and a function giving what the server wrote to standard error so far.
export async function connectWendryMcp(wendry, home, cwd, name) {
  let stderr = "";
  const transport = new StdioClientTransport({
    command: wendry,
    args: ["mcp"],
    cwd,
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, ".xdg"),
    },
    stderr: "pipe",
  });
  transport.stderr?.on("data", (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}
