// Stand-ins for the outside services the daemon reaches for the browser: the QRZ XML
// callbook, the POTA spot feed and spot post, PSK Reporter's query service and the
// decode-sharing service, on one loopback HTTP server picked by the system. They answer in
// the services' own formats and keep every request for the test to look at. The daemon is
// pointed here with its -mock-services test option.
import { createServer, type IncomingMessage, type Server } from 'node:http';

export interface Served {
  method: string;
  path: string; // with the query
  body: string;
}

export interface CallbookEntry {
  fname: string;
  name: string;
  state: string;
  country: string;
  grid: string;
}

export interface PSKReport {
  receiverCallsign: string;
  receiverLocator: string;
  frequency: number;
  mode: string;
  sNR: number;
  flowStartSeconds: number;
}

// What the services hold; a test changes it at any time.
export interface ServiceData {
  // The callbook's login and entries.
  user: string;
  pass: string;
  callbook: Record<string, CallbookEntry>;
  // Calls whose look-up meets a failing service (it says so in its answer).
  brokenCalls: Set<string>;
  // The POTA spot feed, as the service's own JSON entries.
  potaSpots: unknown[];
  // PSK Reporter's receivers of the own signal, oldest first as the service lists them.
  pskReports: PSKReport[];
  // The decode-sharing service's answers.
  heard: unknown;
  map: unknown;
}

export interface FakeServices {
  url: string;
  data: ServiceData;
  requests: Served[];
  close: () => Promise<void>;
}

const escapeXML = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function qrzAnswer(inner: string): string {
  return `<?xml version="1.0" encoding="utf-8" ?>\n<QRZDatabase version="1.34">\n${inner}\n</QRZDatabase>\n`;
}

function bodyOf(req: IncomingMessage): Promise<string> {
  return new Promise((ok, fail) => {
    let b = '';
    req.setEncoding('utf8');
    req.on('data', (c: string) => (b += c));
    req.on('end', () => ok(b));
    req.on('error', fail);
  });
}

export async function startFakeServices(): Promise<FakeServices> {
  const requests: Served[] = [];
  const key = 'fake-session-key';
  const data: ServiceData = {
    user: '',
    pass: '',
    callbook: {},
    brokenCalls: new Set(),
    potaSpots: [],
    pskReports: [],
    heard: [],
    map: [],
  };
  const server: Server = createServer(async (req, res) => {
    const body = await bodyOf(req);
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    requests.push({ method: req.method ?? '', path: url.pathname + url.search, body });
    const send = (status: number, type: string, text: string) => {
      res.writeHead(status, { 'Content-Type': type });
      res.end(text);
    };
    const q = url.searchParams;
    if (url.pathname === '/qrz/xml/current/') {
      if (q.has('username')) {
        if (data.user && q.get('username') === data.user && q.get('password') === data.pass) {
          return send(200, 'text/xml', qrzAnswer(`<Session><Key>${key}</Key></Session>`));
        }
        return send(200, 'text/xml', qrzAnswer('<Session><Error>Username/password incorrect</Error></Session>'));
      }
      if (q.get('s') !== key) return send(200, 'text/xml', qrzAnswer('<Session><Error>Session Timeout</Error></Session>'));
      const call = q.get('callsign') ?? '';
      if (data.brokenCalls.has(call)) {
        return send(200, 'text/xml', qrzAnswer(`<Session><Key>${key}</Key><Error>Database temporarily unavailable</Error></Session>`));
      }
      const e = data.callbook[call];
      if (!e) return send(200, 'text/xml', qrzAnswer(`<Session><Key>${key}</Key><Error>Not found: ${escapeXML(call)}</Error></Session>`));
      const fields = Object.entries({ call, ...e })
        .map(([k, v]) => `<${k}>${escapeXML(v)}</${k}>`)
        .join('');
      return send(200, 'text/xml', qrzAnswer(`<Callsign>${fields}</Callsign><Session><Key>${key}</Key></Session>`));
    }
    if (url.pathname === '/pota/spot/activator' && req.method === 'GET') {
      return send(200, 'application/json', JSON.stringify(data.potaSpots));
    }
    if (url.pathname === '/pota/spot' && req.method === 'POST') {
      return send(200, 'application/json', '{}');
    }
    if (url.pathname === '/psk/query') {
      const reports = data.pskReports
        .map((r) => `<receptionReport ${Object.entries(r).map(([k, v]) => `${k}="${escapeXML(String(v))}"`).join(' ')} />`)
        .join('\n');
      return send(200, 'text/xml', `<?xml version="1.0" encoding="UTF-8"?>\n<receptionReports>\n${reports}\n</receptionReports>\n`);
    }
    if (url.pathname === '/reporter/heard.json') return send(200, 'application/json', JSON.stringify(data.heard));
    if (url.pathname === '/reporter/map.json') return send(200, 'application/json', JSON.stringify(data.map));
    if (url.pathname === '/reporter/report' && req.method === 'POST') return send(200, 'application/json', '{}');
    return send(404, 'text/plain', 'not found');
  });
  await new Promise<void>((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => ok());
  });
  const addr = server.address();
  if (!addr || typeof addr !== 'object') throw new Error('the fake services have no address');
  return {
    url: `http://127.0.0.1:${addr.port}`,
    data,
    requests,
    close: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}
