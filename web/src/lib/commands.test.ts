import { describe, expect, it } from 'vitest';
import { CommandError, commandTypes, encodeCommand, type CommandType, type Commands } from './commands';

describe('command set', () => {
  it('is exactly the set the daemon understands', () => {
    const daemon = [
      'hello', 'ptt', 'pttKeepalive', 'askTX', 'clientNote', 'setFreq', 'setSubFreq', 'setMode',
      'setBand', 'setFilterWidth', 'setDataMode', 'setLevel', 'setFunc', 'setAtten', 'setTuner',
      'setSplit', 'selectVFO', 'equaliseVFO', 'exchangeVFO', 'setRIT', 'setXIT', 'setRITOffset',
      'setScope', 'setScopeSpan', 'setScopeSweep', 'sendCW', 'sendMacro', 'abortCW', 'clearCW',
      'addMacro', 'deleteMacro', 'addPreset', 'deletePreset', 'recallPreset', 'setFT8Monitor',
      'ft8CQ', 'ft8Free', 'ft8Engage', 'ft8Halt', 'ft8Clear', 'ft8Hound', 'ft8TxLane',
      'ft8TxAtten', 'ft8TxEnabled', 'reconnect', 'disconnect', 'powerOff',
    ];
    expect([...commandTypes].sort()).toEqual([...daemon].sort());
  });
});

type Case = [string, CommandType, Record<string, unknown>];
const enc = (type: CommandType, args: Record<string, unknown>) =>
  encodeCommand(type, args as Commands[typeof type]);

describe('encoding', () => {
  it.each<[CommandType, Record<string, unknown>, Record<string, unknown>]>([
    ['setFreq', { hz: 14_074_000 }, { type: 'setFreq', hz: 14_074_000 }],
    ['setMode', { mode: 'CW', filter: 2 }, { type: 'setMode', mode: 'CW', filter: 2 }],
    ['setRITOffset', { offset: -9999 }, { type: 'setRITOffset', offset: -9999 }],
    ['sendMacro', { id: 3 }, { type: 'sendMacro', id: 3 }],
    ['sendMacro', { id: 3, call: 'DL1ABC' }, { type: 'sendMacro', id: 3, call: 'DL1ABC' }],
    ['ft8TxAtten', { fvalue: -6.5 }, { type: 'ft8TxAtten', fvalue: -6.5 }],
    ['exchangeVFO', {}, { type: 'exchangeVFO' }],
    ['setLevel', { name: 'af', value: 255 }, { type: 'setLevel', name: 'af', value: 255 }],
    ['ft8TxLane', { value: 65535 }, { type: 'ft8TxLane', value: 65535 }],
  ])('%s %j is sent as %j', (type, args, want) => {
    expect(JSON.parse(enc(type, args))).toEqual(want);
  });
});

describe('ranges', () => {
  it.each<Case>([
    ['a zero frequency', 'setFreq', { hz: 0 }],
    ['a fractional frequency', 'setFreq', { hz: 14_074_000.5 }],
    ['a negative frequency', 'setSubFreq', { hz: -1 }],
    ['a frequency as text', 'setFreq', { hz: '14074000' }],
    ['filter 4', 'setMode', { mode: 'USB', filter: 4 }],
    ['a filter width past the low byte', 'setFilterWidth', { value: 258 }],
    ['a level of 256', 'setLevel', { name: 'af', value: 256 }],
    ['a negative level', 'setLevel', { name: 'af', value: -1 }],
    ['a function value past the low byte', 'setFunc', { name: 'nb', value: 300 }],
    ['an attenuator past the low byte', 'setAtten', { value: 256 }],
    ['a tuner value past tune', 'setTuner', { value: 3 }],
    ['a sweep mode past scroll-f', 'setScopeSweep', { value: 4 }],
    ['a RIT offset of 10 kHz', 'setRITOffset', { offset: 10_000 }],
    ['an FT8 lane past 16 bits', 'ft8TxLane', { value: 65536 }],
    ['an infinite attenuation', 'ft8TxAtten', { fvalue: Number.POSITIVE_INFINITY }],
    ['a switch as a number', 'setSplit', { on: 1 }],
    ['a missing switch', 'setRIT', {}],
    ['a missing preset id', 'recallPreset', {}],
    ['a member the command does not take', 'setFreq', { hz: 7_000_000, name: 'x' }],
    ['a name that is not text', 'setBand', { name: 20 }],
  ])('refuses %s', (_what, type, args) => {
    expect(() => enc(type, args)).toThrow(CommandError);
  });

  it('refuses a command it does not know', () => {
    expect(() => enc('setVolume' as CommandType, {})).toThrow(CommandError);
  });
});
