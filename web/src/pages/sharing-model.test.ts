import { describe, expect, it } from 'vitest';
import { linkView } from './sharing-model';

const key = 'ab'.repeat(20);

describe('the spectator link shown to the operator', () => {
  it('is empty while links are off, even when a key is stored', () => {
    expect(linkView({ enabled: false, path: `/spectate?key=${key}` }, 'http://10.0.0.5:7300')).toEqual({
      url: '',
      warning: '',
    });
    expect(linkView({ enabled: true, path: '' }, 'http://10.0.0.5:7300').url).toBe('');
    expect(linkView(null, 'http://10.0.0.5:7300').url).toBe('');
  });

  it.each([
    ['http://10.0.0.5:7300', false],
    ['https://shack.example.net', false],
    ['http://localhost:7300', true],
    ['http://LOCALHOST:7300', true],
    ['http://127.0.0.1:7300', true],
    ['http://127.8.9.10', true],
    ['http://[::1]:7300', true],
    ['http://radio.localhost', true],
    ['http://127.example.net', false],
  ])('on %s is absolute, warned as local only: %s', (origin, local) => {
    const v = linkView({ enabled: true, path: `/spectate?key=${key}` }, origin);
    expect(v.url).toBe(`${new URL(origin).origin}/spectate?key=${key}`);
    expect(v.warning !== '').toBe(local);
  });
});
