// Feeds each framing case to Node's own HTTP server (its parser is strict by
// default) and prints, one line per case, the statuses of the answers the
// client received. Cases come from the file named by the first argument as
// "<length>\n<bytes>" records.
import http from "node:http";
import net from "node:net";
import { readFileSync } from "node:fs";

const data = readFileSync(process.argv[2]);
const cases = [];
for (let at = 0; at < data.length; ) {
  const nl = data.indexOf(0x0a, at);
  const length = Number(data.subarray(at, nl).toString("latin1"));
  cases.push(data.subarray(nl + 1, nl + 1 + length));
  at = nl + 1 + length;
}

const server = http.createServer((req, res) => {
  req.resume();
  req.on("end", () => res.end("ok"));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const { port } = server.address();

function exchange(bytes) {
  return new Promise((resolve) => {
    const chunks = [];
    const socket = net.connect(port, "127.0.0.1", () => {
      socket.write(bytes);
      socket.end();
    });
    socket.on("data", (d) => chunks.push(d));
    socket.on("error", () => {});
    socket.on("close", () => resolve(Buffer.concat(chunks).toString("latin1")));
  });
}

const lines = [];
for (const bytes of cases) {
  const stream = await exchange(bytes);
  const statuses = [...stream.matchAll(/HTTP\/1\.[01] (\d{3}) /g)].map((m) => m[1]);
  lines.push(statuses.join(" "));
}
server.close();
process.stdout.write(lines.join("\n") + "\n");
