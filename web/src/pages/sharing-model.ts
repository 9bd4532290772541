// What the sharing page needs from the daemon's spectator-link switch, and what it tells the
// operator about a link before they hand it out.
import { request } from '../lib/api';

export interface SpectateState {
  enabled: boolean;
  // "/spectate?key=..." whenever a key exists, also while links are off.
  path: string;
}

export const getSpectate = (): Promise<SpectateState> => request('GET', '/api/spectate');

// A new link always gets a new key: turning the old key back on would revive a link that the
// operator revoked and may have handed to someone since.
export const createLink = (): Promise<SpectateState> =>
  request('POST', '/api/spectate', { json: { action: 'regenerate' } });
export const revokeLink = (): Promise<SpectateState> =>
  request('POST', '/api/spectate', { json: { action: 'disable' } });

export interface LinkView {
  // The whole address to hand out; empty when no link is in force.
  url: string;
  // Said beside the link when the address only works on this computer.
  warning: string;
}

function loopbackHost(host: string): boolean {
  const h = host.replace(/^\[|\]$/g, '').toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

// The link as the operator should see it, built on the address this page was opened with.
export function linkView(state: SpectateState | null, origin: string): LinkView {
  if (!state?.enabled || !state.path) return { url: '', warning: '' };
  const url = new URL(state.path, origin);
  const warning = loopbackHost(url.hostname)
    ? 'This address only works on this computer. Open this page through the address others use to reach the station (its network address or host name) to share a link that works for them.'
    : '';
  return { url: url.href, warning };
}
