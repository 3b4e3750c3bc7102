import { describe, expect, it, vi } from "vitest";
import { buildSearchQuery, searchMessages, snippetParts } from "./search";
import { INDEX_BATCH, INDEXED_THROUGH_SETTING, SearchIndexer } from "./SearchIndexer";
import type { ChatMessage } from "./types";

describe("search queries", () => {
  it.each([
    ["hello", '"hello"*'],
    ["hello ", '"hello"'],
    ["two words", '"two" "words"*'],
    ['say "hi"', '"say" "hi"'],
    ["(a OR b)", '"a" "OR" "b"'],
    ["cats AND dogs", '"cats" "AND" "dogs"*'],
    ["-minus", '"minus"*'],
    ["star*", '"star"'],
    ["C++", '"C"'],
    ["don't", '"don" "t"*'],
    ["NEAR(a b)", '"NEAR" "a" "b"'],
    ["col:umn", '"col" "umn"*'],
    ["^caret", '"caret"*'],
    ["café über", '"café" "über"*'],
    ["日本語", '"日本語"*'],
  ])("%j searches the words %s", (typed, query) => {
    expect(buildSearchQuery(typed)).toBe(query);
  });

  it.each([[""], ["   "], ["***"], ['""'], ["()-+"]])(
    "%j is nothing to search for, and asks the backend nothing",
    async (typed) => {
      expect(buildSearchQuery(typed)).toBeNull();
      const call = vi.fn();
      expect(await searchMessages(call as never, typed)).toEqual([]);
      expect(call).not.toHaveBeenCalled();
    },
  );

  it("asks for 20 results by default and keeps only well-formed rows", async () => {
    const call = vi.fn(async () => [
      { messageId: "m1", snippet: "<mark>hi</mark>", senderName: "Bo", timestamp: 5 },
      { messageId: "m2" },
    ]);
    const results = await searchMessages(call as never, "hi");
    expect(call).toHaveBeenCalledWith("db_search_messages", { query: '"hi"*', limit: 20 });
    expect(results.map((r) => r.messageId)).toEqual(["m1"]);
  });
});

describe("snippets", () => {
  it.each([
    [
      "plain <mark>word</mark> here",
      [
        ["plain ", false],
        ["word", true],
        [" here", false],
      ],
    ],
    [
      "<b>bold</b> <mark>hit</mark>",
      [
        ["bold ", false],
        ["hit", true],
      ],
    ],
    [
      "<script>x</script><mark>a</mark>",
      [
        ["x", false],
        ["a", true],
      ],
    ],
    ["a < b and c", [["a < b and c", false]]],
    ["<mark>open", [["open", true]]],
    ["<img src=x onerror=alert(1)>", []],
  ])("%j shows as text with only the matches marked", (snippet, parts) => {
    expect(snippetParts(snippet).map((p) => [p.text, p.marked])).toEqual(parts);
  });
});

describe("indexing encrypted messages", () => {
  const message = (n: number, over: Partial<ChatMessage> = {}): ChatMessage => ({
    id: `01M${String(n).padStart(23, "0")}`,
    senderPeerId: "p",
    senderName: "P",
    recipientPeerId: "me",
    body: `sealed ${n}`,
    timestamp: n,
    encrypted: true,
    messageType: "text",
    ...over,
  });

  function setup(saved: string | null = null, refuse: (m: ChatMessage) => boolean = () => false) {
    const idle: (() => void)[] = [];
    const indexed: string[] = [];
    const settings: Record<string, string> = {};
    const call = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "db_get_app_setting") return saved;
      if (cmd === "db_set_app_setting") settings[args.key as string] = args.value as string;
      return null;
    });
    const indexer = new SearchIndexer({
      call: call as never,
      decrypt: async (m) => (m.body.includes("nokey") ? null : m.body.replace("sealed", "text")),
      index: async (m, text) => {
        if (refuse(m)) return false;
        indexed.push(`${m.id.slice(-2)}=${text}`);
        return true;
      },
      scheduleIdle: (task) => idle.push(task),
    });
    const runIdle = async () => {
      while (idle.length > 0) {
        idle.shift()!();
        await vi.waitFor(() => expect(indexer.pending === 0 || idle.length > 0).toBe(true));
      }
    };
    return { indexer, indexed, settings, runIdle, idle };
  }

  it("indexes arrivals in idle time, a batch at a time, skipping plaintext and file offers", async () => {
    const t = setup();
    for (let n = 1; n <= INDEX_BATCH + 2; n++) t.indexer.add(message(n));
    t.indexer.add(message(50, { encrypted: false }));
    t.indexer.add(message(51, { messageType: "file-offer" }));
    t.indexer.add(message(52, { body: "nokey" }));
    expect(t.indexed).toEqual([]);
    expect(t.idle).toHaveLength(1);
    await t.runIdle();
    expect(t.indexed).toHaveLength(INDEX_BATCH + 2);
    expect(t.indexed[0]).toBe("01=text 1");
  });

  it("works through the stored history once, after arrivals, remembering how far it got", async () => {
    const t = setup(message(3).id);
    const history = [1, 2, 3, 4, 5].map((n) => message(n));
    await t.indexer.addHistory(history);
    t.indexer.add(message(9));
    await t.runIdle();
    expect(t.indexed).toEqual(["09=text 9", "04=text 4", "05=text 5"]);
    expect(t.settings[INDEXED_THROUGH_SETTING]).toBe(message(5).id);
  });

  it("stops the history at a message the index refuses, recording no progress past it", async () => {
    const t = setup(null, (m) => m.id === message(3).id);
    await t.indexer.addHistory([1, 2, 3, 4, 5].map((n) => message(n)));
    await t.runIdle();
    expect(t.indexed).toEqual(["01=text 1", "02=text 2"]);
    expect(t.indexer.pending).toBe(0);
    expect(t.settings[INDEXED_THROUGH_SETTING]).toBeUndefined();
  });
});
