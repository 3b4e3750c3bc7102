// Rendering cost of long conversations in jsdom: opening one (windowed) and scrolling it.
// Run with: npx vitest bench --run src/screens/chat/list.bench.tsx

import { act } from "react";
import { createRoot } from "react-dom/client";
import { bench, describe } from "vitest";
import { ChangeNotifier } from "../../lib/store";
import { ChatProvider } from "../../messaging/ChatContext";
import { PeerFeatures } from "../../network/dispatch/PeerFeatures";
import { PeerFeaturesProvider } from "../../network/dispatch/PeerFeaturesContext";
import { NetworkContext, type NetworkService } from "../../network/NetworkService";
import { ConversationScreen } from "./ConversationScreen";
import { conversationOf, fakeChat } from "./testChat";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const A = "a".repeat(64);
const B = "b".repeat(64);
// jsdom lays nothing out, so the list's row estimate stays at its 24 px floor; the fake geometry
// uses the same height.
const ROW_PX = 24;
const VIEW_PX = 800;

/** The conversation in a store whose view of it is already built (the store's cost, not ours). */
function conversation(count: number) {
  const features = new PeerFeatures({ call: async () => null as never });
  features.setIdentity({ public_key: A, fingerprint: "aaaaaa", display_name: "Alice" }, null);
  const fc = fakeChat();
  fc.store.addAll(conversationOf(A, B, count));
  fc.store.conversation(A, B);
  const net = Object.assign(new ChangeNotifier(), { connectedPeerIds: new Set<string>() });
  return { features, fc, net };
}

function setUp({ features, fc, net }: ReturnType<typeof conversation>) {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  const open = () =>
    act(() =>
      root.render(
        <NetworkContext.Provider value={net as unknown as NetworkService}>
          <PeerFeaturesProvider features={features}>
            <ChatProvider chat={fc.chat}>
              <ConversationScreen peerId={B} onClose={() => {}} onShowPeerInfo={() => {}} />
            </ChatProvider>
          </PeerFeaturesProvider>
        </NetworkContext.Provider>,
      ),
    );
  const close = () => {
    act(() => root.unmount());
    container.remove();
  };
  return { container, open, close };
}

/** Gives the list the geometry of rows ROW_PX high in a view VIEW_PX high. */
function scroller(list: HTMLElement, count: number) {
  let top = 0;
  const height = count * ROW_PX;
  Object.defineProperty(list, "scrollHeight", { get: () => height });
  Object.defineProperty(list, "clientHeight", { get: () => VIEW_PX });
  Object.defineProperty(list, "scrollTop", {
    get: () => top,
    set: (v: number) => (top = Math.max(0, Math.min(v, height - VIEW_PX))),
  });
  let position = 0;
  return () => {
    position = (position + 3 * VIEW_PX) % (height - VIEW_PX);
    top = position;
    act(() => {
      list.dispatchEvent(new Event("scroll"));
    });
  };
}

for (const count of [1000, 10_000]) {
  describe(`${count} messages`, () => {
    const data = conversation(count);
    bench(
      "open the conversation",
      () => {
        const screen = setUp(data);
        screen.open();
        screen.close();
      },
      { iterations: 10, warmupIterations: 2, time: 0 },
    );

    // Opened once, on the first call; every later call moves three screens on.
    let step: (() => void) | null = null;
    bench(
      "one scroll step of three screens",
      () => {
        if (!step) {
          const screen = setUp(data);
          screen.open();
          const list = screen.container.querySelector<HTMLElement>("[role=log]")!;
          const move = scroller(list, count);
          const firstRow = () =>
            list.querySelector(".message-row")?.getAttribute("data-message-id");
          step = () => {
            const before = firstRow();
            move();
            if (firstRow() === before) throw new Error("the scroll step drew the same rows");
          };
        }
        step();
      },
      { iterations: 60, warmupIterations: 5, time: 0 },
    );
  });
}
