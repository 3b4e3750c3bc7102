import { describe, expect, it } from "vitest";
import { render } from "../test/render";
import { FormattedText, tokenize, tokenizeLine, type Inline } from "./format";

const text = (t: string): Inline => ({ kind: "text", text: t });
const link = (t: string, href = t): Inline => ({ kind: "link", text: t, href });

describe("tokenizeLine", () => {
  it.each<[string, string, Inline[]]>([
    [
      "bold then italic",
      "**bold** *italic*",
      [{ kind: "bold", text: "bold" }, text(" "), { kind: "italic", text: "italic" }],
    ],
    ["plain text", "just words", [text("just words")]],
    ["italic cannot hold an asterisk", "**a*", [text("*"), { kind: "italic", text: "a" }]],
    ["unclosed bold", "**bold", [text("**bold")]],
    ["unclosed code, strike, italic", "`a ~~b *c", [text("`a ~~b *c")]],
    ["empty markers stay as typed", "`` ~~~~ []() x", [text("`` ~~~~ []() x")]],
    ["code span keeps asterisks", "`a **b** *c*`", [{ kind: "code", text: "a **b** *c*" }]],
    [
      "strike and code",
      "~~old~~ `new`",
      [{ kind: "strike", text: "old" }, text(" "), { kind: "code", text: "new" }],
    ],
    [
      "leftmost pattern wins over precedence",
      "*a `b* c`",
      [{ kind: "italic", text: "a `b" }, text(" c`")],
    ],
    [
      "javascript link shown as typed",
      "[x](javascript:alert(1))",
      [text("[x](javascript:alert(1))")],
    ],
    [
      "data link shown as typed",
      "see [img](data:text/html,hi)",
      [text("see [img](data:text/html,hi)")],
    ],
    [
      "labelled https link",
      "read [the docs](https://example.org/a?b=1) now",
      [text("read "), link("the docs", "https://example.org/a?b=1"), text(" now")],
    ],
    [
      "a stray bracket before a link stays text",
      "[[x](https://a.example)",
      [text("["), link("x", "https://a.example")],
    ],
    [
      "labelled link with upper-case scheme",
      "[x](HTTP://example.org)",
      [link("x", "HTTP://example.org")],
    ],
    [
      "bare link, trailing punctuation left outside",
      "go to https://example.org/x?y=1). now",
      [text("go to "), link("https://example.org/x?y=1"), text("). now")],
    ],
    [
      "bare link in parentheses",
      "(http://example.org/a!?)",
      [text("("), link("http://example.org/a"), text("!?)")],
    ],
    ["scheme alone is no link", "http://...", [text("http://...")]],
    ["other schemes are plain", "ftp://example.org", [text("ftp://example.org")]],
    [
      "bold wins over a link inside it",
      "**https://example.org**",
      [{ kind: "bold", text: "https://example.org" }],
    ],
  ])("%s", (_name, input, expected) => {
    expect(tokenizeLine(input)).toEqual(expected);
  });
});

describe("tokenize", () => {
  it.each([
    [
      "fence with a language word and its line break dropped",
      "before\n```ts\nconst a = **1**;\n```\nafter",
      [
        { kind: "lines", lines: [[text("before")]] },
        { kind: "pre", text: "const a = **1**;\n" },
        { kind: "lines", lines: [[text("after")]] },
      ],
    ],
    ["fence without a word", "```\nx\ny```", [{ kind: "pre", text: "x\ny" }]],
    ["word on one line with the fences is code", "```hello```", [{ kind: "pre", text: "hello" }]],
    [
      "unclosed fence is plain text",
      "```js\nlet a",
      [{ kind: "lines", lines: [[text("```js")], [text("let a")]] }],
    ],
    [
      "lines kept apart",
      "a\n\n*b*",
      [{ kind: "lines", lines: [[text("a")], [], [{ kind: "italic", text: "b" }]] }],
    ],
  ])("%s", (_name, input, expected) => {
    expect(tokenize(input)).toEqual(expected);
  });
});

describe("FormattedText", () => {
  it("renders the elements, line breaks and safe links", async () => {
    const el = await render(
      <FormattedText text={"**b** *i* ~~s~~ `c`\n[ok](https://a.example) [no](javascript:x)"} />,
    );
    expect(el.querySelector("strong")!.textContent).toBe("b");
    expect(el.querySelector("em")!.textContent).toBe("i");
    expect(el.querySelector("s")!.textContent).toBe("s");
    expect(el.querySelector("code")!.textContent).toBe("c");
    expect(el.querySelectorAll("br")).toHaveLength(1);
    const links = el.querySelectorAll("a");
    expect(links).toHaveLength(1);
    expect(links[0]!.getAttribute("href")).toBe("https://a.example");
    expect(links[0]!.getAttribute("target")).toBe("_blank");
    expect(links[0]!.getAttribute("rel")).toBe("noopener noreferrer");
    expect(el.textContent).toContain("[no](javascript:x)");
  });

  it("never interprets markup in the text", async () => {
    const el = await render(<FormattedText text={'<img src=x onerror="alert(1)"> **<b>x</b>**'} />);
    expect(el.querySelector("img")).toBeNull();
    expect(el.querySelector("b")).toBeNull();
    expect(el.querySelector("strong")!.textContent).toBe("<b>x</b>");
  });

  it("renders a fenced block as preformatted code", async () => {
    const el = await render(<FormattedText text={"```py\nprint('*hi*')\n```"} />);
    expect(el.querySelector("pre code")!.textContent).toBe("print('*hi*')\n");
    expect(el.querySelector("em")).toBeNull();
  });

  it("highlights the query in plain, bold and italic text only", async () => {
    const el = await render(
      <FormattedText
        text={"Cat **cat** *CAT* `cat` [cat](https://cat.example) ~~cat~~"}
        highlight=" cAt "
      />,
    );
    const marks = Array.from(el.querySelectorAll("mark"));
    expect(marks.map((m) => m.textContent)).toEqual(["Cat", "cat", "CAT"]);
    expect(marks.map((m) => m.parentElement!.tagName)).toEqual(["DIV", "STRONG", "EM"]);
    expect(el.textContent).toBe("Cat cat CAT cat cat cat");
  });

  it("treats the query literally", async () => {
    const el = await render(<FormattedText text="a.b axb" highlight="a.b" />);
    expect(Array.from(el.querySelectorAll("mark"), (m) => m.textContent)).toEqual(["a.b"]);
  });
});
