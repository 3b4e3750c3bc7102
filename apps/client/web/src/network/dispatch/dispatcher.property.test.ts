// Property test of the dispatcher on its own: whatever arrives on a data channel (any text, any
// JSON text, any value that is not text), dispatch resolves, and a handler only ever receives a
// plain object whose `type` is the type it was registered for. The handlers of the installed
// features rely on that; they are tested with every feature in messaging/inbound.property.test.ts.

import fc from "fast-check";
import { beforeEach, expect, it, vi } from "vitest";
import { MESSAGE_TYPES, MessageDispatcher } from "./MessageDispatcher";
import { RateLimiter } from "./RateLimiter";

const P = "a".repeat(64);
const CALL_SIGNALS: readonly string[] = ["voice-sdp", "voice-ice"];

beforeEach(() => {
  for (const level of ["debug", "info", "warn", "error", "log"] as const) {
    vi.spyOn(console, level).mockImplementation(() => {});
  }
});

const typed = fc
  .tuple(
    fc.oneof(fc.constantFrom(...MESSAGE_TYPES), fc.string(), fc.jsonValue()),
    fc.dictionary(fc.string(), fc.jsonValue({ maxDepth: 2 }), { maxKeys: 4 }),
  )
  .map(([type, fields]) => JSON.stringify({ ...fields, type }));
const inbound = fc.oneof(
  fc.string(),
  fc.json(),
  typed,
  typed.map((text) => `[${text}]`),
  fc.anything(),
);

it("never rejects, and gives each handler only objects of its own type", async () => {
  // A fresh rate limit window per run: the property is about shapes, not about limits.
  let now = 0;
  await fc.assert(
    fc.asyncProperty(fc.array(inbound, { minLength: 1, maxLength: 5 }), async (batch) => {
      now += 3_600_000;
      const dispatcher = new MessageDispatcher(new RateLimiter(undefined, () => now));
      const seen: { registered: string; message: unknown }[] = [];
      for (const registered of MESSAGE_TYPES) {
        dispatcher.on(registered, (_peer, message) => {
          seen.push({ registered, message });
          if (JSON.stringify(message).length % 3 === 0) throw new Error("handler fault");
        });
      }
      for (const data of batch) await expect(dispatcher.dispatch(P, data)).resolves.toBeUndefined();
      for (const { registered, message } of seen) {
        expect(typeof message === "object" && message !== null && !Array.isArray(message)).toBe(
          true,
        );
        const type = (message as { type: unknown }).type;
        // The two call signal types share one handler.
        if (CALL_SIGNALS.includes(registered)) expect(CALL_SIGNALS).toContain(type);
        else expect(type).toBe(registered);
      }
    }),
    { numRuns: 300 },
  );
});
