// Inline formatting of a message text, for display only. The text is cut into fenced code blocks
// and runs of lines; each line is read left to right, and at each position the first pattern
// that matches wins. Everything is rendered as React elements and text nodes, never as HTML, so
// a message can only ever produce the handful of elements below.

import { Fragment, useMemo, type ReactNode } from "react";

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "bold"; text: string }
  | { kind: "code"; text: string }
  | { kind: "strike"; text: string }
  | { kind: "link"; text: string; href: string }
  | { kind: "italic"; text: string };

export type Block = { kind: "pre"; text: string } | { kind: "lines"; lines: Inline[][] };

// A fence, then either a word and a line break or just a line break (both dropped), then the
// code up to the next fence. A word not followed by a line break is part of the code.
const FENCE = /```(?:[\w+#.-]*\r?\n)?([\s\S]*?)```/g;

// One alternative per pattern, in order of precedence: at any position the regex engine tries
// them left to right, and the leftmost position where any of them matches is taken first. Code
// and italic text cannot hold their own marker: "```" stays as typed and "**a*" is "*" + italic.
const INLINE = new RegExp(
  [
    /\*\*(.+?)\*\*/.source, // 1 bold
    /`([^`]+)`/.source, // 2 code
    /~~(.+?)~~/.source, // 3 strike
    /\[([^[\]]+)\]\(([^)\s]+)\)/.source, // 4 label, 5 address
    /(https?:\/\/\S+)/.source, // 6 bare address
    /\*([^*]+)\*/.source, // 7 italic
  ].join("|"),
  "gi",
);

const WEB_SCHEME = /^https?:\/\/./i;
const TRAILING_PUNCTUATION = /[.,;:!?)]+$/;

function pushText(out: Inline[], text: string): void {
  if (!text) return;
  const last = out[out.length - 1];
  if (last?.kind === "text") last.text += text;
  else out.push({ kind: "text", text });
}

/** The formatted pieces of one line of text. */
export function tokenizeLine(line: string): Inline[] {
  const out: Inline[] = [];
  let at = 0;
  for (const m of line.matchAll(INLINE)) {
    pushText(out, line.slice(at, m.index));
    at = m.index + m[0].length;
    if (m[1] !== undefined) out.push({ kind: "bold", text: m[1] });
    else if (m[2] !== undefined) out.push({ kind: "code", text: m[2] });
    else if (m[3] !== undefined) out.push({ kind: "strike", text: m[3] });
    else if (m[4] !== undefined) {
      // Only web addresses become links; anything else stays exactly as typed.
      if (WEB_SCHEME.test(m[5]!)) out.push({ kind: "link", text: m[4], href: m[5]! });
      else pushText(out, m[0]);
    } else if (m[6] !== undefined) {
      const trailing = TRAILING_PUNCTUATION.exec(m[6])?.[0] ?? "";
      const href = m[6].slice(0, m[6].length - trailing.length);
      if (WEB_SCHEME.test(href)) out.push({ kind: "link", text: href, href });
      else pushText(out, href);
      pushText(out, trailing);
    } else out.push({ kind: "italic", text: m[7]! });
  }
  pushText(out, line.slice(at));
  return out;
}

function linesOf(text: string): Block {
  return { kind: "lines", lines: text.split(/\r?\n/).map(tokenizeLine) };
}

/** The blocks of a message text: fenced code, and the formatted lines between the fences. */
export function tokenize(text: string): Block[] {
  const blocks: Block[] = [];
  let at = 0;
  for (const m of text.matchAll(FENCE)) {
    // A code block stands on its own lines: the line break right before its opening fence and
    // the one right after its closing fence belong to the block, not to the text around it.
    const before = text.slice(at, m.index).replace(/\r?\n$/, "");
    if (before) blocks.push(linesOf(before));
    blocks.push({ kind: "pre", text: m[1]! });
    at = m.index + m[0].length;
    const lineBreak = /^\r?\n/.exec(text.slice(at));
    if (lineBreak) at += lineBreak[0].length;
  }
  if (at < text.length || blocks.length === 0) blocks.push(linesOf(text.slice(at)));
  return blocks;
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Text with every case-insensitive occurrence of the query wrapped in `<mark>`. */
function Highlighted({ text, query }: { text: string; query: RegExp | null }): ReactNode {
  if (!query) return text;
  const parts: ReactNode[] = [];
  let at = 0;
  for (const m of text.matchAll(query)) {
    if (m.index > at) parts.push(text.slice(at, m.index));
    parts.push(<mark key={m.index}>{m[0]}</mark>);
    at = m.index + m[0].length;
  }
  if (parts.length === 0) return text;
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}

function renderInline(piece: Inline, key: number, query: RegExp | null): ReactNode {
  switch (piece.kind) {
    case "text":
      return <Highlighted key={key} text={piece.text} query={query} />;
    case "bold":
      return (
        <strong key={key}>
          <Highlighted text={piece.text} query={query} />
        </strong>
      );
    case "italic":
      return (
        <em key={key}>
          <Highlighted text={piece.text} query={query} />
        </em>
      );
    case "code":
      return <code key={key}>{piece.text}</code>;
    case "strike":
      return <s key={key}>{piece.text}</s>;
    case "link":
      return (
        <a key={key} href={piece.href} target="_blank" rel="noopener noreferrer">
          {piece.text}
        </a>
      );
  }
}

/** A message text with its inline formatting; `highlight` marks a search query in the text. */
export function FormattedText({ text, highlight }: { text: string; highlight?: string }) {
  const blocks = useMemo(() => tokenize(text), [text]);
  const trimmed = highlight?.trim();
  const query = useMemo(
    () => (trimmed ? new RegExp(escapeRegExp(trimmed), "gi") : null),
    [trimmed],
  );
  return (
    <>
      {blocks.map((block, b) =>
        block.kind === "pre" ? (
          <pre key={b} className="message-code">
            <code>{block.text}</code>
          </pre>
        ) : (
          <Fragment key={b}>
            {block.lines.map((line, l) => (
              <Fragment key={l}>
                {l > 0 && <br />}
                {line.map((piece, i) => renderInline(piece, i, query))}
              </Fragment>
            ))}
          </Fragment>
        ),
      )}
    </>
  );
}
