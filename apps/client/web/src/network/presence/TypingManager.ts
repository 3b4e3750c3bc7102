// Typing indicators: the receiver's set of peers shown as typing, each expiring 3 s after its
// last "typing" true, and the composer's sender side with its 2 s stop timer.

import { ChangeNotifier } from "../../lib/store";

export const TYPING_TIMEOUT_MS = 3000;
export const TYPING_STOP_MS = 2000;

export class TypingManager extends ChangeNotifier {
  private readonly typingPeers = new Set<string>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(
    private readonly onChanged: (peers: Set<string>) => void = () => {},
    readonly timeoutMs: number = TYPING_TIMEOUT_MS,
  ) {
    super();
  }

  getTypingPeers(): Set<string> {
    return new Set(this.typingPeers);
  }

  isTyping(peerId: string): boolean {
    return this.typingPeers.has(peerId);
  }

  handleTyping(peerId: string, typing: boolean): void {
    this.cancelTimer(peerId);
    if (typing) {
      this.typingPeers.add(peerId);
      this.timers.set(
        peerId,
        setTimeout(() => {
          this.typingPeers.delete(peerId);
          this.timers.delete(peerId);
          this.notify();
        }, this.timeoutMs),
      );
    } else {
      this.typingPeers.delete(peerId);
    }
    this.notify();
  }

  clearPeer(peerId: string): void {
    this.cancelTimer(peerId);
    if (this.typingPeers.delete(peerId)) this.notify();
  }

  /** Teardown: cancels every timer and empties the set without notifying. */
  destroy(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    this.typingPeers.clear();
  }

  private cancelTimer(peerId: string): void {
    const timer = this.timers.get(peerId);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(peerId);
  }

  private notify(): void {
    this.changed();
    this.onChanged(this.getTypingPeers());
  }
}

/**
 * The composer's side of one-to-one typing: a non-blank text sends "typing" true and restarts a
 * 2 s timer that sends false; a blank text or sending the message sends false at once.
 */
export class TypingSender {
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(private readonly send: (peerId: string, typing: boolean) => void) {}

  textChanged(peerId: string, text: string): void {
    this.cancel(peerId);
    if (text.trim() === "") {
      this.send(peerId, false);
      return;
    }
    this.send(peerId, true);
    this.timers.set(
      peerId,
      setTimeout(() => {
        this.timers.delete(peerId);
        this.send(peerId, false);
      }, TYPING_STOP_MS),
    );
  }

  messageSent(peerId: string): void {
    this.cancel(peerId);
    this.send(peerId, false);
  }

  destroy(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }

  private cancel(peerId: string): void {
    const timer = this.timers.get(peerId);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(peerId);
  }
}
