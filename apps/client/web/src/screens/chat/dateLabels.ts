// Labels of the conversation list: the date divider before each day's first message and the
// time shown on every message.

const DAY_MS = 86_400_000;

// Formatters are costly to make and the list formats on every drawn row: make each one once.
const formatters = new Map<Intl.DateTimeFormatOptions, Intl.DateTimeFormat>();
function format(ms: number, options: Intl.DateTimeFormatOptions): string {
  let formatter = formatters.get(options);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(undefined, options);
    formatters.set(options, formatter);
  }
  return formatter.format(ms);
}
const WEEKDAY: Intl.DateTimeFormatOptions = { weekday: "long" };
const MONTH_DAY: Intl.DateTimeFormatOptions = { month: "long", day: "numeric" };
const FULL_DATE: Intl.DateTimeFormatOptions = { year: "numeric", month: "long", day: "numeric" };
const HOUR_MINUTE: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };

/**
 * Makes the formatters ahead of need. The page's first date formatter costs tens of
 * milliseconds (the locale data is loaded then), which an idle moment before the first
 * conversation hides.
 */
export function prepareDateFormats(): void {
  for (const options of [HOUR_MINUTE, WEEKDAY, MONTH_DAY, FULL_DATE]) format(0, options);
}

/** Midnight at the start of the local calendar day holding `ms`. */
function dayStart(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Whole calendar days from the day of `ms` to the day of `now` (rounded: days can be 23 or 25 h). */
function daysBefore(ms: number, now: number): number {
  return Math.round((dayStart(now) - dayStart(ms)) / DAY_MS);
}

/** True when both times fall on the same local calendar day. */
export function sameDay(a: number, b: number): boolean {
  return dayStart(a) === dayStart(b);
}

/**
 * The divider label of the day holding `ms`: "Today", "Yesterday", the weekday within the last
 * seven days, else month and day, with the year when it is not the current one. A day after
 * today (a sender's clock running ahead) gets the plain date.
 */
export function dateLabel(ms: number, now: number = Date.now()): string {
  const days = daysBefore(ms, now);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  const date = new Date(ms);
  if (days > 1 && days < 7) return format(ms, WEEKDAY);
  if (date.getFullYear() === new Date(now).getFullYear()) return format(ms, MONTH_DAY);
  return format(ms, FULL_DATE);
}

/** A message's time: two-digit hour and minute in the user's locale. */
export function timeLabel(ms: number): string {
  return format(ms, HOUR_MINUTE);
}
