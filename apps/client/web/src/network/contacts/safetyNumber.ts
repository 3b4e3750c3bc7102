// The safety number two users compare out of band: twelve five-digit groups derived from the
// SHA-256 of the two peer ids, sorted and joined, so both sides compute the same number.

export async function safetyNumber(a: string, b: string): Promise<string> {
  const joined = a < b ? a + b : b + a;
  const digest = new Uint8Array(
    await crypto.subtle.digest("SHA-256", new TextEncoder().encode(joined)),
  );
  const groups: string[] = [];
  for (let i = 0; i < 12; i++) {
    const n = digest[2 * i]! * 4096 + digest[2 * i + 1]! * 16 + (digest[2 * i + 2]! >> 4);
    groups.push(String(n % 100_000).padStart(5, "0"));
  }
  return groups.join(" ");
}
