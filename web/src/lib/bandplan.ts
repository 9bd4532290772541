// The amateur bands by their edges, as the daemon's band plan has them, for naming the band of
// a frequency that arrives without one (a park spot, a report of who heard us).
const edges: readonly [string, number, number][] = [
  ['160m', 1_800_000, 2_000_000],
  ['80m', 3_500_000, 4_000_000],
  ['60m', 5_250_000, 5_450_000],
  ['40m', 7_000_000, 7_300_000],
  ['30m', 10_100_000, 10_150_000],
  ['20m', 14_000_000, 14_350_000],
  ['17m', 18_068_000, 18_168_000],
  ['15m', 21_000_000, 21_450_000],
  ['12m', 24_890_000, 24_990_000],
  ['10m', 28_000_000, 29_700_000],
  ['6m', 50_000_000, 54_000_000],
  ['2m', 144_000_000, 148_000_000],
  ['70cm', 420_000_000, 450_000_000],
];

// The band's name, or empty outside every band (edges included in the band).
export function bandOf(freqHz: number): string {
  for (const [name, lo, hi] of edges) {
    if (freqHz >= lo && freqHz <= hi) return name;
  }
  return '';
}
