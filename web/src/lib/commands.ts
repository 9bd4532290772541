// Every command the browser sends on the live channel, with the members each one carries and
// the values each member may take. A command is checked before it leaves: the daemon would
// refuse a number outside its member's range as malformed, and for the members that it cuts
// to their low byte it would quietly do something else (a filter width of 258 selects 2), so
// the client never sends either.

export interface Commands {
  hello: { name: string };
  ptt: { on: boolean };
  pttKeepalive: Record<string, never>;
  askTX: Record<string, never>;
  clientNote: { text: string };
  setFreq: { hz: number };
  setSubFreq: { hz: number };
  setMode: { mode: string; filter: number };
  setBand: { name: string };
  setFilterWidth: { value: number };
  setDataMode: { on: boolean };
  setLevel: { name: string; value: number };
  setFunc: { name: string; value: number };
  setAtten: { value: number };
  setTuner: { value: number };
  setSplit: { on: boolean };
  selectVFO: { on: boolean };
  equaliseVFO: Record<string, never>;
  exchangeVFO: Record<string, never>;
  setRIT: { on: boolean };
  setXIT: { on: boolean };
  setRITOffset: { offset: number };
  setScope: { on: boolean };
  setScopeSpan: { hz: number };
  setScopeSweep: { value: number };
  sendCW: { text: string; call?: string };
  sendMacro: { id: number; call?: string };
  abortCW: Record<string, never>;
  clearCW: Record<string, never>;
  addMacro: { name: string; text: string };
  deleteMacro: { id: number };
  addPreset: { name: string };
  deletePreset: { id: number };
  recallPreset: { id: number };
  setFT8Monitor: { on: boolean; mode: string };
  ft8CQ: { text?: string; call?: string };
  ft8Free: { text: string; mode?: string };
  ft8Engage: { text: string; id: number; offset: number; value: number; on?: boolean };
  ft8Halt: Record<string, never>;
  ft8Clear: Record<string, never>;
  ft8Hound: { on: boolean };
  ft8TxLane: { value: number };
  ft8TxAtten: { fvalue: number };
  ft8TxEnabled: { on: boolean };
  reconnect: Record<string, never>;
  disconnect: Record<string, never>;
  powerOff: Record<string, never>;
}

export type CommandType = keyof Commands;

type Member = 'hz' | 'mode' | 'filter' | 'on' | 'name' | 'value' | 'fvalue' | 'offset' | 'id' | 'text' | 'call';

interface Range {
  min: number;
  max: number;
}

// Which members each command needs, which it may leave out, and tighter ranges than the
// member's own where the radio session has them.
interface Shape {
  need: Member[];
  may?: Member[];
  ranges?: Partial<Record<Member, Range>>;
}

const byte: Range = { min: 0, max: 255 };

const shapes: { [K in CommandType]: Shape } = {
  hello: { need: ['name'] },
  ptt: { need: ['on'] },
  pttKeepalive: { need: [] },
  askTX: { need: [] },
  clientNote: { need: ['text'] },
  setFreq: { need: ['hz'], ranges: { hz: { min: 1, max: Number.MAX_SAFE_INTEGER } } },
  setSubFreq: { need: ['hz'], ranges: { hz: { min: 1, max: Number.MAX_SAFE_INTEGER } } },
  setMode: { need: ['mode', 'filter'], ranges: { filter: { min: 0, max: 3 } } },
  setBand: { need: ['name'] },
  setFilterWidth: { need: ['value'], ranges: { value: byte } },
  setDataMode: { need: ['on'] },
  setLevel: { need: ['name', 'value'], ranges: { value: byte } },
  setFunc: { need: ['name', 'value'], ranges: { value: byte } },
  setAtten: { need: ['value'], ranges: { value: byte } },
  setTuner: { need: ['value'], ranges: { value: { min: 0, max: 2 } } },
  setSplit: { need: ['on'] },
  selectVFO: { need: ['on'] },
  equaliseVFO: { need: [] },
  exchangeVFO: { need: [] },
  setRIT: { need: ['on'] },
  setXIT: { need: ['on'] },
  setRITOffset: { need: ['offset'], ranges: { offset: { min: -9999, max: 9999 } } },
  setScope: { need: ['on'] },
  setScopeSpan: { need: ['hz'] },
  setScopeSweep: { need: ['value'], ranges: { value: { min: 0, max: 3 } } },
  sendCW: { need: ['text'], may: ['call'] },
  sendMacro: { need: ['id'], may: ['call'] },
  abortCW: { need: [] },
  clearCW: { need: [] },
  addMacro: { need: ['name', 'text'] },
  deleteMacro: { need: ['id'] },
  addPreset: { need: ['name'] },
  deletePreset: { need: ['id'] },
  recallPreset: { need: ['id'] },
  setFT8Monitor: { need: ['on', 'mode'] },
  ft8CQ: { need: [], may: ['text', 'call'] },
  ft8Free: { need: ['text'], may: ['mode'] },
  ft8Engage: { need: ['text', 'id', 'offset', 'value'], may: ['on'] },
  ft8Halt: { need: [] },
  ft8Clear: { need: [] },
  ft8Hound: { need: ['on'] },
  ft8TxLane: { need: ['value'] },
  ft8TxAtten: { need: ['fvalue'] },
  ft8TxEnabled: { need: ['on'] },
  reconnect: { need: [] },
  disconnect: { need: [] },
  powerOff: { need: [] },
};

export const commandTypes = Object.keys(shapes) as CommandType[];

// The wire range of each numeric member.
const memberRanges: Partial<Record<Member, Range>> = {
  hz: { min: 0, max: Number.MAX_SAFE_INTEGER },
  filter: byte,
  value: { min: 0, max: 65535 },
  offset: { min: Number.MIN_SAFE_INTEGER, max: Number.MAX_SAFE_INTEGER },
  id: { min: Number.MIN_SAFE_INTEGER, max: Number.MAX_SAFE_INTEGER },
};

const textMembers = new Set<Member>(['mode', 'name', 'text', 'call']);

export class CommandError extends Error {
  override name = 'CommandError';
}

// Checks a command and gives its JSON text; throws CommandError when it is not one the daemon
// would take as meant.
export function encodeCommand<K extends CommandType>(type: K, args: Commands[K]): string {
  const shape = shapes[type] as Shape | undefined;
  if (!shape) throw new CommandError(`unknown command ${String(type)}`);
  const given = args as Record<string, unknown>;
  const out: Record<string, unknown> = { type };
  const allowed = new Set<string>([...shape.need, ...(shape.may ?? [])]);
  for (const key of Object.keys(given)) {
    if (given[key] !== undefined && !allowed.has(key)) {
      throw new CommandError(`${type} takes no "${key}"`);
    }
  }
  for (const m of [...shape.need, ...(shape.may ?? [])]) {
    const v = given[m];
    if (v === undefined) {
      if (shape.need.includes(m)) throw new CommandError(`${type} needs "${m}"`);
      continue;
    }
    if (m === 'on') {
      if (typeof v !== 'boolean') throw new CommandError(`${type}: "on" must be true or false`);
    } else if (textMembers.has(m)) {
      if (typeof v !== 'string') throw new CommandError(`${type}: "${m}" must be text`);
    } else if (m === 'fvalue') {
      if (typeof v !== 'number' || !Number.isFinite(v)) {
        throw new CommandError(`${type}: "fvalue" must be a finite number`);
      }
    } else {
      const r = shape.ranges?.[m] ?? memberRanges[m]!;
      if (typeof v !== 'number' || !Number.isInteger(v) || v < r.min || v > r.max) {
        throw new CommandError(`${type}: "${m}" must be a whole number from ${r.min} to ${r.max}`);
      }
    }
    out[m] = v;
  }
  return JSON.stringify(out);
}
