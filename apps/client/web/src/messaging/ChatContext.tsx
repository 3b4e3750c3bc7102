// Hands the running chat service to the screens; a component using it re-renders whenever the
// message store changes.

import { createContext, useContext, type ReactNode } from "react";
import { ChangeNotifier, useStoreVersion } from "../lib/store";
import type { ChatService } from "./ChatService";

const ChatContext = createContext<ChatService | null>(null);
const NO_STORE = new ChangeNotifier();

export function ChatProvider({ chat, children }: { chat: ChatService; children: ReactNode }) {
  return <ChatContext.Provider value={chat}>{children}</ChatContext.Provider>;
}

/** Whether a chat service is provided, without re-rendering the caller on store changes. */
export function useHasChat(): boolean {
  return useContext(ChatContext) !== null;
}

/** The chat service, or null outside a provider (the main screen without networking). */
export function useOptionalChat(): ChatService | null {
  const chat = useContext(ChatContext);
  useStoreVersion(chat?.store ?? NO_STORE);
  return chat;
}

/** The chat service; re-renders the caller when the message store changes. */
export function useChat(): ChatService {
  const chat = useOptionalChat();
  if (!chat) throw new Error("useChat outside ChatProvider");
  return chat;
}
