// The built wendry-server for node tests: `serve` on a free port of 127.0.0.1 over a data
// directory, and the admin commands on the same directory.
import { execFileSync, spawn } from "node:child_process";

// Start `wendry-server serve`; resolve with the process, its address and an admin(...args)
// that runs an admin command (`user add NAME`, ...) with the same --data and returns its
// standard output.
export function startServer(wendryServer, data) {
  const child = spawn(wendryServer, ["serve", "--listen", "127.0.0.1:0", "--data", data], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const admin = (...args) =>
    execFileSync(wendryServer, [...args.slice(0, 2), "--data", data, ...args.slice(2)], {
      encoding: "utf8",
    });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        resolve({ child, url: m[1], admin });
      }
    });
    child.on("exit", (code) => reject(new Error(`wendry-server ended with ${code}: ${out}`)));
  });
}

// Return the API key that `user add NAME` prints alone on its last line.
export function addUser(admin, name) {
  return admin("user", "add", name).trim().split("\n").pop();
}

// Run `main`, failing the process on its first error or after `seconds`.
export function runTest(name, main, seconds = 60) {
  const timer = setTimeout(() => {
    console.error("FAIL: timed out");
    process.exit(1);
  }, seconds * 1000);
  timer.unref();
  main().then(
    () => console.log(`PASS: ${name}`),
    (err) => {
      console.error(`FAIL: ${err.stack ?? err}`);
      process.exit(1);
    },
  );
}
