// Message and group ids: 26 characters of Crockford base 32, the first 10 the creation time in
// milliseconds (48 bits), the other 16 random (80 bits). Ids compare as text in creation order.

const ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const TIME_CHARS = 10;
const RANDOM_CHARS = 16;
const MAX_TIME = 2 ** 48 - 1;

// The last id made, so that ids made within one millisecond still sort in the order they were
// made: the next one in the same millisecond is the last one's random part plus one.
let lastHead = "";
let lastTail = "";

/** The base-32 text plus one, or null when it is all "Z". */
function increment(tail: string): string | null {
  const digits = tail.split("");
  for (let i = digits.length - 1; i >= 0; i--) {
    const next = ALPHABET.indexOf(digits[i]!) + 1;
    if (next < 32) {
      digits[i] = ALPHABET[next]!;
      return digits.join("");
    }
    digits[i] = ALPHABET[0]!;
  }
  return null;
}

/**
 * A new id for the given time (milliseconds since the epoch; now when absent). Ids made for the
 * same millisecond sort in the order they were made.
 */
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
  const next = head === lastHead ? increment(lastTail) : null;
  let tail = next ?? "";
  if (next === null) {
    // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
    const bytes = crypto.getRandomValues(new Uint8Array(RANDOM_CHARS));
    for (const byte of bytes) tail += ALPHABET[byte & 31];
  }
  lastHead = head;
  lastTail = tail;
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
