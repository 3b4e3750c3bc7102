// Opening a group conversation of 10 000 messages in jsdom (windowed list, three senders).
// Run with: npx vitest bench --run src/screens/groups/group.bench.tsx

import { act } from "react";
import { createRoot } from "react-dom/client";
import { bench, describe } from "vitest";
import { ChatProvider } from "../../messaging/ChatContext";
import { GroupProvider } from "../../messaging/GroupContext";
import { GroupRegistry } from "../../messaging/GroupRegistry";
import { GroupService } from "../../messaging/GroupService";
import type { Invoke } from "../../messaging/MessageStore";
import type { ChatMessage } from "../../messaging/types";
import { PeerFeatures } from "../../network/dispatch/PeerFeatures";
import { PeerFeaturesProvider } from "../../network/dispatch/PeerFeaturesContext";
import { fakeChat, idOf } from "../chat/testChat";
import { GroupScreen } from "./GroupScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const MEMBERS = ["a", "b", "c"].map((x) => x.repeat(64));
const GROUP = "01GROUPBENCH00000000000000";
const COUNT = 10_000;

const call = (async () => null) as Invoke;
const features = new PeerFeatures({ call: call as never });
features.setIdentity(
  { public_key: MEMBERS[0]!, fingerprint: "aaaaaa", display_name: "Alice" },
  null,
);
const fc = fakeChat();
const messages: ChatMessage[] = Array.from({ length: COUNT }, (_, i) => ({
  id: idOf(i),
  senderPeerId: MEMBERS[i % 3]!,
  senderName: ["Alice", "Bob", "Carol"][i % 3]!,
  recipientPeerId: GROUP,
  body: `message ${i} of a group conversation`,
  timestamp: 1_700_000_000_000 + i * 1000,
  encrypted: false,
  messageType: "text",
}));
fc.store.addAll(messages);
fc.store.groupConversation(GROUP);
const registry = new GroupRegistry(call);
registry.add({ id: GROUP, name: "Bench", members: MEMBERS, creatorPeerId: MEMBERS[0] });
await registry.setKey(GROUP, "1".repeat(64));
const groups = new GroupService({
  call,
  registry,
  chat: fc.chat,
  links: { sendTo: () => false, isConnected: () => false, getConnectedPeerIds: () => new Set() },
  localPeerId: () => MEMBERS[0]!,
  peerKey: () => undefined,
});

describe(`group conversation of ${COUNT} messages`, () => {
  bench(
    "open the group conversation",
    () => {
      const container = document.createElement("div");
      document.body.appendChild(container);
      const root = createRoot(container);
      act(() =>
        root.render(
          <PeerFeaturesProvider features={features}>
            <ChatProvider chat={fc.chat}>
              <GroupProvider groups={groups}>
                <GroupScreen groupId={GROUP} onClose={() => {}} />
              </GroupProvider>
            </ChatProvider>
          </PeerFeaturesProvider>,
        ),
      );
      if (!container.querySelector(".message-row")) throw new Error("no rows drawn");
      act(() => root.unmount());
      container.remove();
    },
    { iterations: 10, warmupIterations: 2, time: 0 },
  );
});
