// The identicon of a peer: a colour and a mirrored 5 × 5 pattern, both from the first eight
// bytes of its peer id.

export interface Identicon {
  /** CSS colour of the filled cells. */
  color: string;
  /** cells[row][column], 5 × 5, columns 3 and 4 mirroring 1 and 0. */
  cells: boolean[][];
}

export const AVATAR_BACKGROUND = "#1a1a2e";

function leadingBytes(peerId: string): number[] {
  const bytes: number[] = [];
  for (let i = 0; i < 8; i++) {
    const b = parseInt(peerId.slice(2 * i, 2 * i + 2), 16);
    bytes.push(Number.isNaN(b) ? 0 : b);
  }
  return bytes;
}

export function identicon(peerId: string): Identicon {
  const b = leadingBytes(peerId);
  const hue = (b[0]! + b[1]! * 256) % 360;
  const saturation = 50 + (b[2]! % 30);
  const lightness = 55 + (b[3]! % 15);
  const cells: boolean[][] = [];
  for (let row = 0; row < 5; row++) {
    const line = [false, false, false, false, false];
    for (let m = 0; m < 3; m++) {
      const k = 3 * row + m;
      const on = ((b[4 + (k >> 3)]! >> (k % 8)) & 1) === 1;
      line[m] = on;
      line[4 - m] = on;
    }
    cells.push(line);
  }
  return { color: `hsl(${hue}, ${saturation}%, ${lightness}%)`, cells };
}
