// Builds both sides of the throughput comparison from one job description:
//   node make-job.mjs <job.json> <out-dir> <mqtt-port> <mqtt-password> <udp-port>
// Writes into <out-dir>:
//   instance.json   the driver's start request (one table, its devices, the
//                   tags and the parse script), sent by the driver-manager
//                   emulator;
//   flow/flows.json the flow tool's flow: a UDP input, one function node
//                   running the same parse script text followed by the same
//                   device look-up, tag rules and message body, and an MQTT
//                   output, plus the broker node;
//   flow/flows_cred.json, flow/settings.js  the flow tool's broker login and
//                   its settings (listens on loopback only, no editor).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const [jobPath, out, mqttPort, mqttPassword, udpPort] = process.argv.slice(2);
if (!udpPort) {
  console.error('usage: node make-job.mjs <job.json> <out-dir> <mqtt-port> <mqtt-password> <udp-port>');
  process.exit(2);
}
const job = JSON.parse(readFileSync(jobPath, 'utf8'));
const script = readFileSync(join(dirname(jobPath), job.parseScript), 'utf8');
const name = (pattern, n) => pattern.replace('{n}', String(n));
const devices = [];
for (let n = 0; n < job.devices; n++) devices.push({ id: name(job.deviceId, n), customId: name(job.customId, n) });
if (job.topic !== 'data/{project}/{table}/{device}') {
  // The driver's own topic scheme; the flow is made to match it.
  throw new Error('the driver publishes on data/{project}/{table}/{device} only');
}

// The driver's start request.
const tags = job.tags.map((t) => {
  const tag = { id: t.id, name: t.id };
  if (t.fixed !== undefined) tag.fixed = t.fixed;
  if (t.scale) tag.tagValue = t.scale;
  return tag;
});
const instance = {
  id: 'bench-instance',
  name: 'throughput comparison',
  driverType: 'udp',
  debug: false,
  groupId: '',
  device: { settings: { parseHandler: script, writeTimeout: 3000 } },
  tables: [{
    id: job.table,
    device: { tags },
    devices: devices.map((d) => ({ id: d.id, device: { settings: { customID: d.customId } } })),
  }],
};
mkdirSync(join(out, 'flow'), { recursive: true });
writeFileSync(join(out, 'instance.json'), JSON.stringify(instance, null, 1));

// The flow: the parse script as it is, then what the driver does with its
// records (device by custom id, tag rules, one message per record).
const byCustomId = Object.fromEntries(devices.map((d) => [d.customId, d.id]));
const rules = [...job.tags].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
const body = `${script}
const devices = ${JSON.stringify(byCustomId)};
const rules = ${JSON.stringify(rules)};
function round(v, places) {
  const f = Math.pow(10, places);
  return Math.sign(v) * Math.round(Math.abs(v) * f) / f;
}
function convert(rule, v) {
  if (typeof v !== 'number') return v;
  const s = rule.scale;
  if (s && s.maxRaw !== s.minRaw) v = (v - s.minRaw) / (s.maxRaw - s.minRaw) * (s.maxValue - s.minValue) + s.minValue;
  if (rule.fixed !== undefined) v = round(v, rule.fixed);
  return v;
}
const client = {
  remoteAddr: msg.ip + ':' + msg.port, ip: msg.ip, Port: msg.port,
  send() { return new Error('not offered here'); },
};
let records;
try {
  records = handler(client, msg.payload);
} catch (e) {
  node.warn('parse script failed: ' + e);
  return null;
}
if (!Array.isArray(records)) return null;
const out = [];
for (const r of records) {
  const id = r && typeof r.id === 'string' ? devices[r.id.trim()] : undefined;
  if (id === undefined || !r.values) continue;
  const fields = {};
  for (const rule of rules) {
    if (Object.prototype.hasOwnProperty.call(r.values, rule.id)) fields[rule.id] = convert(rule, r.values[rule.id]);
  }
  out.push({
    topic: 'data/${job.project}/${job.table}/' + id,
    payload: JSON.stringify({ id, cid: '', source: 'device', fields, time: r.time || Date.now(), fieldTypes: {} }),
  });
}
return [out];
`;
const flows = [
  { id: 'bench-tab', type: 'tab', label: 'comparison', disabled: false, info: '' },
  {
    id: 'bench-udp-in', type: 'udp in', z: 'bench-tab', name: 'devices', iface: '', port: String(udpPort),
    ipv: 'udp4', multicast: 'false', group: '', datatype: 'buffer', x: 120, y: 80, wires: [['bench-parse']],
  },
  {
    id: 'bench-parse', type: 'function', z: 'bench-tab', name: 'parse', func: body, outputs: 1, timeout: 0,
    noerr: 0, initialize: '', finalize: '', libs: [], x: 300, y: 80, wires: [['bench-mqtt-out']],
  },
  {
    id: 'bench-mqtt-out', type: 'mqtt out', z: 'bench-tab', name: 'data', topic: '', qos: '0', retain: 'false',
    respTopic: '', contentType: '', userProps: '', correl: '', expiry: '', broker: 'bench-broker',
    x: 480, y: 80, wires: [],
  },
  {
    id: 'bench-broker', type: 'mqtt-broker', name: 'bench', broker: '127.0.0.1', port: String(mqttPort),
    clientid: '', autoConnect: true, usetls: false, protocolVersion: '4', keepalive: '60', cleansession: true,
    autoUnsubscribe: true, birthTopic: '', closeTopic: '', willTopic: '', userProps: '', sessionExpiry: '',
  },
];
writeFileSync(join(out, 'flow', 'flows.json'), JSON.stringify(flows, null, 1));
writeFileSync(join(out, 'flow', 'flows_cred.json'),
  JSON.stringify({ 'bench-broker': { user: 'admin', password: mqttPassword } }));
writeFileSync(join(out, 'flow', 'settings.js'), `module.exports = {
  uiHost: '127.0.0.1',
  uiPort: 0,
  httpAdminRoot: false,
  httpNodeRoot: false,
  flowFile: 'flows.json',
  credentialSecret: false,
  functionExternalModules: false,
  diagnostics: { enabled: false },
  telemetry: { enabled: false },
  logging: { console: { level: 'info', metrics: false, audit: false } },
};
`);
