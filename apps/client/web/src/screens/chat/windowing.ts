// Which rows of a long conversation to draw. Above WINDOWING_FROM messages only the rows in view
// and OVERSCAN_ROWS on either side are drawn; spacers of the estimated row height stand in for
// the rest, so the scroll height stays close to the real one.

import {
  OVERSCAN_ROWS,
  ROW_HEIGHT_MAX_PX,
  ROW_HEIGHT_MIN_PX,
  STICK_TO_BOTTOM_PX,
  WINDOWING_FROM,
} from "../../messaging/types";

export interface RowWindow {
  /** Index of the first drawn row. */
  first: number;
  /** One past the last drawn row. */
  last: number;
  /** Height of the spacer standing in for the rows before `first`. */
  topPx: number;
  /** Height of the spacer standing in for the rows from `last` on. */
  bottomPx: number;
  /** The rows in view (all of them without windowing): decrypted before the others. */
  firstVisible: number;
  lastVisible: number;
}

/** Total height divided by the row count, kept between 24 and 80 px. */
export function estimateRowHeight(totalHeightPx: number, count: number): number {
  const raw = count > 0 ? totalHeightPx / count : 0;
  return Math.min(ROW_HEIGHT_MAX_PX, Math.max(ROW_HEIGHT_MIN_PX, raw));
}

/**
 * The rows to draw for a list of `count` rows scrolled to `scrollTop` in a view `viewportPx`
 * high, with rows `rowHeightPx` high, and `overscan` rows on either side. At `atEnd` the view is
 * taken to be at the bottom, whatever `scrollTop` says (the list is about to be scrolled there).
 */
export function computeWindow(
  count: number,
  scrollTop: number,
  viewportPx: number,
  rowHeightPx: number,
  atEnd = false,
  overscan = OVERSCAN_ROWS,
): RowWindow {
  if (count <= WINDOWING_FROM) {
    return { first: 0, last: count, topPx: 0, bottomPx: 0, firstVisible: 0, lastVisible: count };
  }
  const h = rowHeightPx;
  const top = atEnd ? Math.max(0, count * h - viewportPx) : Math.max(0, scrollTop);
  const firstVisible = Math.min(count - 1, Math.floor(top / h));
  const lastVisible = Math.min(count, Math.ceil((top + viewportPx) / h));
  const first = Math.max(0, firstVisible - overscan);
  const last = Math.min(count, Math.max(lastVisible, firstVisible + 1) + overscan);
  return {
    first,
    last,
    topPx: first * h,
    bottomPx: (count - last) * h,
    firstVisible,
    lastVisible: Math.max(lastVisible, firstVisible + 1),
  };
}

/** True while the view is within 80 px of the end of its content. */
export function isNearEnd(scrollTop: number, viewportPx: number, scrollHeightPx: number): boolean {
  return scrollHeightPx - scrollTop - viewportPx <= STICK_TO_BOTTOM_PX;
}
