import { describe, expect, it } from 'vitest';
import type { Waiting } from './maintenance-model';
import {
  browsePath,
  configOf,
  enrolledName,
  followURL,
  formOf,
  siblingKey,
  splitListen,
  waitForMove,
  waitForSettled,
  type FileEntry,
  type ServerConfig,
} from './remote-model';

const base: ServerConfig = { listen: ':7300', tlsMode: '', certPath: '', keyPath: '', hostname: '', rigctldPort: 0 };
const cfg = (patch: Partial<ServerConfig>): ServerConfig => ({ ...base, ...patch });

describe('the listen address', () => {
  it.each([
    [':7300', { host: '', port: 7300 }],
    ['192.168.1.5:8443', { host: '192.168.1.5', port: 8443 }],
    ['[::1]:7300', { host: '::1', port: 7300 }],
    ['[::]:1', { host: '::', port: 1 }],
    [' :7300 ', { host: '', port: 7300 }],
    ['7300', null],
    [':0', null],
    [':65536', null],
    ['::1:7300', null],
    ['host:', null],
    ['', null],
  ])('%j reads as %j', (listen, want) => {
    expect(splitListen(listen)).toEqual(want);
  });
});

describe('where the page goes after a change', () => {
  it.each([
    // Same scheme, port and host: the page stays.
    ['http://127.0.0.1:7300/remote', cfg({}), cfg({ rigctldPort: 4532 }), ''],
    ['http://127.0.0.1:7300/remote', cfg({}), cfg({ hostname: 'shack.example.net' }), ''],
    ['https://127.0.0.1:7300/remote', cfg({ tlsMode: 'self-signed' }), cfg({ tlsMode: 'files', certPath: 'a', keyPath: 'b' }), ''],
    // To HTTPS and back, on the same address.
    ['http://127.0.0.1:7300/remote', cfg({}), cfg({ tlsMode: 'self-signed' }), 'https://127.0.0.1:7300/remote'],
    ['https://10.0.0.5:7300/remote?x=1', cfg({ tlsMode: 'files' }), cfg({}), 'http://10.0.0.5:7300/remote?x=1'],
    // HTTPS on 443 needs no port in the address.
    ['http://shack.lan:7300/remote', cfg({}), cfg({ listen: ':443', tlsMode: 'self-signed' }), 'https://shack.lan/remote'],
    // A new port, listened on every address: the name the page was opened with still works.
    ['http://shack.lan:7300/remote', cfg({}), cfg({ listen: ':7400' }), 'http://shack.lan:7400/remote'],
    ['http://shack.lan:7300/remote', cfg({}), cfg({ listen: '0.0.0.0:7400' }), 'http://shack.lan:7400/remote'],
    // Listening on one address only: the page goes to it, unless both are this computer.
    ['http://127.0.0.1:7300/remote', cfg({}), cfg({ listen: '192.168.1.5:7300' }), 'http://192.168.1.5:7300/remote'],
    ['http://localhost:7300/remote', cfg({}), cfg({ listen: '127.0.0.1:7300' }), ''],
    ['http://localhost:7300/remote', cfg({ listen: '127.0.0.1:7300' }), cfg({ listen: '127.0.0.1:7301' }), 'http://localhost:7301/remote'],
    ['http://127.0.0.1:7300/remote', cfg({}), cfg({ listen: '[::1]:7300' }), ''],
    ['http://127.0.0.1:7300/remote', cfg({}), cfg({ listen: '[fd00::5]:7300' }), 'http://[fd00::5]:7300/remote'],
    // A listen address that cannot be read moves nothing.
    ['http://127.0.0.1:7300/remote', cfg({}), cfg({ listen: 'nonsense' }), ''],
  ])('from %s', (here, before, next, want) => {
    expect(followURL(here, before, next)).toBe(want);
  });
});

describe('the settings form', () => {
  it('round-trips a configuration, with port 0 shown empty', () => {
    const c = cfg({ listen: '127.0.0.1:7300', tlsMode: 'files', certPath: '/c.crt', keyPath: '/c.key', rigctldPort: 4532 });
    expect(configOf(formOf(c))).toEqual({ ok: true, config: c });
    expect(formOf(base).rigctldPort).toBe('');
    expect(configOf(formOf(base))).toEqual({ ok: true, config: base });
  });

  it('forgets the certificate files unless HTTPS uses them, and trims', () => {
    const f = { ...formOf(base), tlsMode: 'self-signed' as const, certPath: '/c.crt', keyPath: '/c.key', hostname: ' shack.lan ' };
    expect(configOf(f)).toEqual({ ok: true, config: cfg({ tlsMode: 'self-signed', hostname: 'shack.lan' }) });
  });

  it('treats an unknown stored mode as plain HTTP', () => {
    expect(formOf(cfg({ tlsMode: 'odd' })).tlsMode).toBe('');
  });

  it.each([
    [{ listen: '  ' }, /listen address/],
    [{ rigctldPort: 'abc' }, /rigctld port/],
    [{ rigctldPort: '65536' }, /rigctld port/],
    [{ rigctldPort: '-1' }, /rigctld port/],
    [{ rigctldPort: '45.5' }, /rigctld port/],
    [{ tlsMode: 'files' as const, certPath: '/c.crt', keyPath: '' }, /both a certificate/],
    [{ tlsMode: 'files' as const, certPath: ' ', keyPath: '/c.key' }, /both a certificate/],
  ])('refuses %j', (patch, error) => {
    const r = configOf({ ...formOf(base), ...patch });
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(error);
  });

  it('reads the rigctld port as a number', () => {
    const r = configOf({ ...formOf(base), rigctldPort: ' 4532 ' });
    expect(r.ok && r.config.rigctldPort).toBe(4532);
  });
});

describe('picking certificate files', () => {
  const file = (path: string, isDir = false): FileEntry => ({ name: path.split('/').pop()!, path, isDir, size: 0 });
  const entries = [file('/c/a.crt'), file('/c/a.key'), file('/c/b.pem'), file('/c/b.key', true), file('/c/C.CER'), file('/c/C.key')];

  it.each([
    ['/c/a.crt', '/c/a.key'],
    ['/c/C.CER', '/c/C.key'],
    // A folder named like a key is no key.
    ['/c/b.pem', ''],
    ['/c/a.key', ''],
    ['/c/other.crt', ''],
  ])('%s goes with %j', (cert, key) => {
    expect(siblingKey(cert, entries)).toBe(key);
  });

  it('asks for a folder with its path escaped and everything only when wanted', () => {
    expect(browsePath('', false)).toBe('/api/files');
    expect(browsePath('/home/op/my certs&keys', true)).toBe('/api/files?path=%2Fhome%2Fop%2Fmy+certs%26keys&all=1');
    expect(browsePath('', true)).toBe('/api/files?all=1');
  });
});

describe('the enrolment shown', () => {
  it.each([
    [cfg({ tlsMode: 'files', certPath: '/h/.config/quillmoor/certs/quillname.crt', hostname: 'abcdefghij.st.quillname.net' }), 'abcdefghij.st.quillname.net'],
    [cfg({ tlsMode: 'files', certPath: '/x/quillname.crt', hostname: 'W1AW.st.quillname.net' }), 'w1aw.st.quillname.net'],
    // Other settings made since replace the enrolment.
    [cfg({ tlsMode: 'self-signed', certPath: '/x/quillname.crt', hostname: 'w1aw.st.quillname.net' }), ''],
    [cfg({ tlsMode: 'files', certPath: '/x/shack.crt', hostname: 'w1aw.st.quillname.net' }), ''],
    [cfg({ tlsMode: 'files', certPath: '/x/notquillname.crt', hostname: 'w1aw.st.quillname.net' }), ''],
    [cfg({ tlsMode: 'files', certPath: '/x/quillname.crt', hostname: 'shack.example.net' }), ''],
    [cfg({ tlsMode: 'files', certPath: '/x/quillname.crt', hostname: 'st.quillname.net' }), ''],
  ])('%j is %j', (c, want) => {
    expect(enrolledName(c)).toBe(want);
  });
});

describe('waiting for the server at its new address', () => {
  function fake(limitMs: number): Waiting & { t: number } {
    const w = {
      t: 0,
      intervalMs: 100,
      limitMs,
      now: () => w.t,
      sleep: async (ms: number) => {
        w.t += ms;
      },
    };
    return w;
  }

  it('waits for the old server to go before asking the new one at the same address', async () => {
    const w = fake(5000);
    const asked: string[] = [];
    const ok = await waitForMove(
      async () => {
        asked.push(`old@${w.t}`);
        return w.t < 300;
      },
      async () => {
        asked.push(`new@${w.t}`);
        return w.t >= 500;
      },
      true,
      w,
    );
    expect(ok).toBe(true);
    expect(asked).toEqual(['old@0', 'old@100', 'old@200', 'old@300', 'new@300', 'new@400', 'new@500']);
  });

  it('asks only the new address when the old one keeps serving for a while', async () => {
    const w = fake(5000);
    let old = 0;
    const ok = await waitForMove(
      async () => {
        old++;
        return true;
      },
      async () => true,
      false,
      w,
    );
    expect(ok).toBe(true);
    expect(old).toBe(0);
    expect(w.t).toBe(0);
  });

  it('gives up at the limit when the new address never answers (an untrusted certificate)', async () => {
    const w = fake(1000);
    const ok = await waitForMove(
      async () => false,
      async () => {
        throw new Error('certificate not trusted');
      },
      true,
      w,
    );
    expect(ok).toBe(false);
    expect(w.t).toBe(1000);
  });

  it('gives up at the limit when the old server never goes', async () => {
    const w = fake(1000);
    let asked = false;
    const ok = await waitForMove(
      async () => true,
      async () => {
        asked = true;
        return true;
      },
      true,
      w,
    );
    expect(ok).toBe(false);
    expect(asked).toBe(false);
  });
});

describe('waiting for a change at the same address to take', () => {
  const want = cfg({ tlsMode: 'self-signed' });
  const view = (c: ServerConfig) => ({ config: c, urls: null, secure: false, authEnabled: true });

  it('rides out the old settings and the moment nothing answers', async () => {
    let t = 0;
    const answers = [view(base), view(base), null, view(want)];
    const got = await waitForSettled(
      async () => {
        const a = answers.shift();
        if (!a) throw new Error('connection refused');
        return a;
      },
      want,
      { intervalMs: 100, limitMs: 5000, now: () => t, sleep: async (ms) => void (t += ms) },
    );
    expect(got?.config).toEqual(want);
    expect(t).toBe(300);
  });

  it('gives null when the daemon keeps its previous settings', async () => {
    let t = 0;
    const got = await waitForSettled(async () => view(base), want, {
      intervalMs: 100,
      limitMs: 1000,
      now: () => t,
      sleep: async (ms) => void (t += ms),
    });
    expect(got).toBeNull();
    expect(t).toBe(1000);
  });
});
