// Message and group ids: 26 characters of Crockford base 32, the first 10 the creation time in
// milliseconds (48 bits), the other 16 random (80 bits). Ids compare as text in creation order.

const ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const TIME_CHARS = 10;
const RANDOM_CHARS = 16;
const MAX_TIME = 2 ** 48 - 1;

/** A new id for the given time (milliseconds since the epoch; now when absent). */
export function newUlid(now: number = Date.now()): string {
  if (!Number.isFinite(now) || now < 0 || now > MAX_TIME) {
    throw new RangeError(`ulid time out of range: ${now}`);
  }
  let time = Math.floor(now);
  let head = "";
  for (let i = 0; i < TIME_CHARS; i++) {
    head = ALPHABET[time % 32]! + head;
    time = Math.floor(time / 32);
  }
  // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
  const bytes = crypto.getRandomValues(new Uint8Array(RANDOM_CHARS));
  let tail = "";
  for (const byte of bytes) tail += ALPHABET[byte & 31];
  return head + tail;
}

/** The creation time encoded in an id, or NaN when the id is not in this format. */
export function ulidTime(id: string): number {
  if (id.length !== TIME_CHARS + RANDOM_CHARS) return NaN;
  let time = 0;
  for (let i = 0; i < TIME_CHARS; i++) {
    const digit = ALPHABET.indexOf(id[i]!.toUpperCase());
    if (digit < 0) return NaN;
    time = time * 32 + digit;
  }
  return time;
}
