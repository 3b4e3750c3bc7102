import { describe, expect, it } from "vitest";
import { ChatProvider } from "../../messaging/ChatContext";
import { click, getByRole, queryAllByRole, render } from "../../test/render";
import { fakeChat } from "../chat/testChat";
import { ClearMessagesSection } from "./ClearMessagesSection";

describe("Clear Messages section", () => {
  it("deletes all history after Confirm, and nothing after Cancel", async () => {
    const fc = fakeChat();
    const el = await render(
      <ChatProvider chat={fc.chat}>
        <ClearMessagesSection />
      </ChatProvider>,
    );
    const section = getByRole(el, "region", "Clear Messages");
    await click(getByRole(section, "button", "Delete all messages"));
    expect(section.textContent).toContain("Permanently delete all chat history.");
    await click(getByRole(section, "button", "Cancel"));
    expect(fc.edits.clearAllMessages).not.toHaveBeenCalled();
    expect(section.textContent).not.toContain("Permanently delete");

    await click(getByRole(section, "button", "Delete all messages"));
    await click(getByRole(section, "button", "Confirm"));
    expect(fc.edits.clearAllMessages).toHaveBeenCalledOnce();
    expect(queryAllByRole(section, "button", "Confirm")).toHaveLength(0);
    expect(getByRole(section, "button", "Delete all messages")).toBeTruthy();
  });

  it("keeps the button disabled without a chat service", async () => {
    const el = await render(<ClearMessagesSection />);
    expect(getByRole<HTMLButtonElement>(el, "button", "Delete all messages").disabled).toBe(true);
  });
});
