// The records the daemon sends: the station snapshot and the lists beside it. Only what the
// client reads is typed; the daemon may send more.

export interface Caps {
  family: string;
  model: string;
  verified: boolean;
  halfDuplex: boolean;
  scope: boolean;
  dataMode: boolean;
  filterWidth: boolean;
  split: boolean;
  subVfo: boolean;
  rit: boolean;
  xit: boolean;
  tuner: boolean;
  ptt: boolean;
  cwSend: boolean;
  attSteps: number[] | null;
  preamp: number;
  meters: Record<string, boolean>;
  levels: Record<string, boolean>;
  funcs: Record<string, boolean>;
}

export interface Meters {
  s: number;
  sUnits: number;
  sPlusDB: number;
  power: number;
  swr: number;
  alc: number;
  comp: number;
  vd: number;
  id: number;
}

export interface ScopeState {
  startHz: number;
  endHz: number;
  mode: string;
  outOfRange: boolean;
  bins: number;
  ampMax: number;
  streaming: boolean;
}

export interface AudioState {
  available: boolean;
  tx: boolean;
  streaming: boolean;
  rate: number;
  framesPerSec: number;
  dropped: number;
}

export interface Operator {
  name: string;
  id: string;
  tx: boolean;
}

export interface RBNSpot {
  spotter: string;
  freqHz: number;
  mode: string;
  snr: number;
  wpm: number;
  at: string;
}

export interface ClusterSpot {
  spotter: string;
  dx: string;
  freqHz: number;
  mode?: string;
  comment?: string;
  at: string;
}

export interface UpdateInfo {
  version: string;
  date: string;
  page: string;
}

// One FT8/FT4 line: a decode, or a message this station sent ("tx").
export interface FT8Decode {
  slot: string; // HHMMSS UTC of the slot
  snr: number;
  dt: number;
  freqHz: number; // audio frequency
  text: string;
  place?: string; // US state of the sender
  rfHz?: number;
  at?: number; // Unix seconds of publication
  tx: boolean;
  parity: number;
}

export interface State {
  allowTx: boolean;
  myCall: string;
  myGrid: string;
  configured: boolean;
  paused: boolean;
  linkError: string;
  connected: boolean;
  transport: string;
  transportKind: string;
  protocol: string;
  radioAddr: number;
  model: string;
  freqHz: number;
  mode: string;
  modeCode: number;
  filter: number;
  filterIndex: number;
  filterWidthHz: number;
  passbandLowHz: number;
  passbandHighHz: number;
  subFreqHz: number;
  subMode: string;
  split: boolean;
  rit: boolean;
  xit: boolean;
  ritOffset: number;
  band: string;
  transmitting: boolean;
  spots?: RBNSpot[];
  dxSpots?: ClusterSpot[];
  rbnOn: boolean;
  clusterOn: boolean;
  clusterConnected: boolean;
  operators?: Operator[];
  update?: UpdateInfo;
  txAskBy?: string;
  lastAction?: string;
  attSteps?: number[];
  bands?: string[];
  caps: Caps | null;
  cwWpm: number;
  cwPitchHz: number;
  cwText: string;
  dataMode: boolean;
  txKeyed: boolean;
  attenuator: number;
  meters: Meters;
  levels: Record<string, number>;
  funcs: Record<string, number>;
  scope: ScopeState;
  audio: AudioState;
  updatedAt: string;
  ft8On?: boolean;
  ft8Protocol?: string;
  ft8Decodes?: FT8Decode[];
  ft8Status?: string;
  ft8With?: string;
  ft8TxParity?: number;
  ft8TxHz?: number;
  ft8TxEnabled?: boolean;
  ft8Hound?: boolean;
  ft8ClockErrSec?: number;
  ft8Warning?: string;
  ft8TxLaneHz?: number;
  ft8TxAttenDb?: number;
  qsoCount?: number;
  // Whether PSK Reporter runs, and the receivers it says heard us lately, newest first.
  pskOn?: boolean;
  pskSpots?: PSKHeard[];
}

// One receiver that PSK Reporter says heard this station.
export interface PSKHeard {
  receiver: string;
  grid: string; // at most 4 characters
  freqHz: number;
  mode: string;
  snr: number;
  at: string; // RFC 3339, UTC
}

export interface Preset {
  id: number;
  name: string;
  hz: number;
  mode: string;
  filter: number;
}

export interface Macro {
  id: number;
  name: string;
  text: string;
}
