// What the FT8/FT4 panel works out from the snapshot, without any UI: which decodes call CQ,
// which call this station, which come from a station already in the log, what a click on a
// decode sends, where the transmit lane sits, and when the clock is off enough to say so.
import type { FT8Decode } from '../lib/types';
import { laneMaxHz, laneMinHz } from '../state/lane';

// The station that sent a message: in "CQ [modifier] CALL GRID" the first word after CQ that
// holds a digit and is not a grid square; otherwise the second word. A hashed call shown in
// angle brackets loses them. Empty when there is none (a single word).
export function senderOf(text: string): string {
  const words = text.trim().split(/\s+/).filter(Boolean);
  if (words.length < 2) return '';
  let word = words[1]!;
  if (words[0] === 'CQ') {
    const found = words.slice(1).find((w) => /\d/.test(w) && !isGrid(w));
    if (found) word = found;
  }
  return word.replace(/^[<>]+|[<>]+$/g, '');
}

// A four-character grid square (two letters A to R, two digits); "RR73" is not one.
export function isGrid(word: string): boolean {
  return word !== 'RR73' && /^[A-R]{2}[0-9]{2}$/.test(word);
}

// The station a message is addressed to: its first word, unless it is a CQ.
export function addresseeOf(text: string): string {
  const first = text.trim().split(/\s+/)[0] ?? '';
  if (first === 'CQ' || first === '') return '';
  return first.replace(/^[<>]+|[<>]+$/g, '');
}

export interface DecodeLook {
  cq: boolean; // calls CQ
  toUs: boolean; // addressed to this station
  worked: boolean; // its sender is in the log on this band and mode
  sent: boolean; // a line this station transmitted
  sender: string;
}

export function lookOf(d: FT8Decode, myCall: string, worked: ReadonlySet<string>): DecodeLook {
  const sender = d.tx ? '' : senderOf(d.text);
  const me = myCall.trim().toUpperCase();
  return {
    cq: !d.tx && /^CQ(\s|$)/.test(d.text.trim()),
    toUs: !d.tx && me !== '' && addresseeOf(d.text).toUpperCase() === me,
    worked: sender !== '' && worked.has(sender.toUpperCase()),
    sent: d.tx,
    sender,
  };
}

// The CSS classes of a decode's row, strongest first.
export function rowClass(look: DecodeLook): string {
  const c: string[] = [];
  if (look.sent) c.push('ft8-sent');
  if (look.toUs) c.push('ft8-tous');
  if (look.cq) c.push('ft8-cq');
  if (look.worked) c.push('ft8-worked');
  return c.join(' ');
}

// The snapshot keeps decodes oldest first; the panel shows the newest at the top.
export function newestFirst(list: readonly FT8Decode[] | undefined): FT8Decode[] {
  return list ? [...list].reverse() : [];
}

// What answering a decode sends on the live channel: the message, its slot's parity, its
// report and its audio frequency (whole Hz, as the channel carries it). `force` works a
// station again although the log already has it.
export interface EngageArgs {
  text: string;
  id: number;
  offset: number;
  value: number;
  on?: boolean;
}

export function engageArgs(d: FT8Decode, force: boolean): EngageArgs | null {
  if (d.tx) return null;
  const value = Math.min(65535, Math.max(0, Math.round(d.freqHz)));
  const args: EngageArgs = { text: d.text, id: d.parity, offset: Math.round(d.snr), value };
  if (force) args.on = true;
  return args;
}

// A key that tells one decode from another in the list.
export function decodeKey(d: FT8Decode): string {
  return `${d.slot}|${d.text}|${Math.round(d.freqHz)}|${d.tx ? 't' : 'r'}`;
}

// The daemon refuses to work a station again unless asked twice; its refusal starts so.
export function isWorkedRefusal(message: string): boolean {
  return message.startsWith('already worked ');
}

// The audio band the panel's strip shows.
export const stripMaxHz = 3000;

// The lane for a click at `fraction` (0..1) across the strip: whole 10 Hz, inside the range.
export function laneAtFraction(fraction: number): number {
  const hz = Math.round((Math.min(1, Math.max(0, fraction)) * stripMaxHz) / 10) * 10;
  return Math.min(laneMaxHz, Math.max(laneMinHz, hz));
}

// Decoding suffers once the computer's clock is about a second off the others'.
export const clockWarnSec = 1;

export function clockWarning(errSec: number | undefined): string {
  if (errSec === undefined || !Number.isFinite(errSec) || Math.abs(errSec) < clockWarnSec) return '';
  // Signals that seem to start late mean this clock runs early, and the other way round.
  const dir = errSec > 0 ? 'ahead of' : 'behind';
  return `This computer's clock looks ${Math.abs(errSec).toFixed(1)} s ${dir} the stations heard: set it from a time server, or decodes and replies will fail.`;
}

// What "worked before" is checked against: the band and mode of the log query.
export function workedQuery(band: string, protocol: string): string {
  const p = new URLSearchParams({ band, mode: protocol || 'FT8', limit: '500' });
  return p.toString();
}

// The slot choices for CQ and free text: the daemon takes "even", "odd", or anything else
// for the next slot it can still make.
export const slotChoices = [
  { value: 'next', label: 'Next slot' },
  { value: 'even', label: 'Even (:00 :30)' },
  { value: 'odd', label: 'Odd (:15 :45)' },
] as const;

// The CQ modifier as the daemon will read it; the daemon says when one will not fit.
export function cleanModifier(text: string): string {
  return text.trim().toUpperCase();
}

// Parity 0 or 1 as the slot names operators know.
export function parityName(p: number | undefined): string {
  return p === 0 ? 'even' : p === 1 ? 'odd' : '';
}
