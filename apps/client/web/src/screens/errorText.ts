/** The text of a rejection: backend errors arrive as strings, anything else is converted. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
