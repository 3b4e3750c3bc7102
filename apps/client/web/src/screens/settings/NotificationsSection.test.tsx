import { describe, expect, it, vi } from "vitest";
import { click, getByRole, queryAllByRole, render } from "../../test/render";
import { isAppleTouchDevice, NotificationsSection } from "./NotificationsSection";

function fakeNotifier() {
  return { setSoundChoice: vi.fn(), previewSound: vi.fn() };
}

const pressed = (el: HTMLElement) =>
  queryAllByRole(el, "button")
    .filter((b) => b.getAttribute("aria-pressed") === "true")
    .map((b) => b.textContent);

describe("Notifications section", () => {
  it("binds the check boxes to the stored settings and hides the sounds when off", async () => {
    localStorage.setItem("lumafern:notifications", "false");
    const el = await render(<NotificationsSection notifier={fakeNotifier()} appleTouch={false} />);
    const notices = getByRole<HTMLInputElement>(el, "checkbox", "Desktop notifications");
    const sounds = getByRole<HTMLInputElement>(el, "checkbox", "Notification sounds");
    expect([notices.checked, sounds.checked]).toEqual([false, true]);
    expect(queryAllByRole(el, "button").map((b) => b.textContent)).toEqual([
      "discord",
      "aim",
      "aol-mail",
      "icq",
      "msn-messenger",
      "pager",
      "steam",
    ]);

    await click(notices);
    await click(sounds);
    expect(localStorage.getItem("lumafern:notifications")).toBe("true");
    expect(localStorage.getItem("lumafern:sounds")).toBe("false");
    expect(queryAllByRole(el, "button")).toHaveLength(0);
  });

  it("highlights the choice; pressing a sound stores, reloads and previews it", async () => {
    localStorage.setItem("lumafern:sound-choice", "no-such-sound");
    const notifier = fakeNotifier();
    const el = await render(<NotificationsSection notifier={notifier} appleTouch={false} />);
    expect(pressed(el)).toEqual(["discord"]);

    await click(getByRole(el, "button", "pager"));
    expect(notifier.setSoundChoice).toHaveBeenCalledWith("pager");
    expect(notifier.previewSound).toHaveBeenCalledWith("pager");
    expect(pressed(el)).toEqual(["pager"]);
  });

  it("names the first box just Notifications on an Apple touch device", async () => {
    const el = await render(<NotificationsSection notifier={fakeNotifier()} appleTouch />);
    expect(getByRole(el, "checkbox", "Notifications")).toBeTruthy();
  });

  it.each([
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone", 5, true],
    ["Mozilla/5.0 (iPod touch; CPU iPhone OS 12_0 like Mac OS X)", "iPod", 5, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", 5, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", 0, false],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Linux x86_64", 10, false],
  ])("%s on %s with %i touch points: %s", (userAgent, platform, maxTouchPoints, expected) => {
    expect(isAppleTouchDevice({ userAgent, platform, maxTouchPoints })).toBe(expected);
  });
});
