// A minimal component-test harness over react-dom: render into a fresh container, let pending
// promises settle inside act(), and find elements by role and accessible name.

import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach } from "vitest";

let mounted: { root: Root; container: HTMLElement }[] = [];

afterEach(() => {
  for (const { root, container } of mounted) {
    act(() => root.unmount());
    container.remove();
  }
  mounted = [];
});

export async function render(node: ReactNode): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  mounted.push({ root, container });
  await act(async () => root.render(node));
  await settle();
  return container;
}

/** Lets queued promise callbacks (mocked backend answers) run and React commit their updates. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

/**
 * Waits for work that settles outside the microtask queue (Web Crypto digests, timers), letting
 * React commit between checks; fails after `timeoutMs`.
 */
export async function waitUntil(condition: () => boolean, timeoutMs = 5000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`condition not met within ${timeoutMs} ms`);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 10));
    });
  }
}

function accessibleName(el: Element): string {
  const labelled = el.getAttribute("aria-labelledby");
  if (labelled) {
    return labelled
      .split(" ")
      .map((id) => document.getElementById(id)?.textContent ?? "")
      .join(" ")
      .trim();
  }
  const aria = el.getAttribute("aria-label");
  if (aria) return aria;
  if ((el instanceof HTMLInputElement || el instanceof HTMLSelectElement) && el.id) {
    const label = document.querySelector(`label[for="${el.id}"]`);
    if (label) return (label.textContent ?? "").trim();
  }
  return (el.textContent ?? "").trim();
}

const ROLE_SELECTORS: Record<string, string> = {
  button: "button",
  complementary: "aside, [role=complementary]",
  textbox: "input:not([type]), input[type=text], input[type=password]",
  checkbox: "input[type=checkbox]",
  combobox: "select",
  region: "section[aria-labelledby], [role=region]",
  alert: "[role=alert]",
  status: "[role=status]",
  meter: "[role=meter]",
};

export function queryAllByRole(scope: ParentNode, role: string, name?: string | RegExp): Element[] {
  const selector = ROLE_SELECTORS[role] ?? `[role=${role}]`;
  return Array.from(scope.querySelectorAll(selector)).filter((el) => {
    if (name === undefined) return true;
    const n = accessibleName(el);
    return typeof name === "string" ? n === name : name.test(n);
  });
}

export function getByRole<T extends Element = HTMLElement>(
  scope: ParentNode,
  role: string,
  name?: string | RegExp,
): T {
  const found = queryAllByRole(scope, role, name);
  if (found.length !== 1) {
    throw new Error(`expected one ${role} named ${String(name)}, found ${found.length}`);
  }
  return found[0] as T;
}

export async function click(el: Element): Promise<void> {
  await act(async () => {
    (el as HTMLElement).click();
  });
  await settle();
}

/** Types into a controlled input the way React listens for it. */
export async function type(input: HTMLInputElement, value: string): Promise<void> {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export async function submit(form: HTMLFormElement): Promise<void> {
  await act(async () => {
    form.requestSubmit();
  });
  await settle();
}
