// Editing an own message in place: a text field prefilled with the shown text and focused, with
// "save" and "cancel". Enter saves, Shift+Enter breaks the line, Escape cancels.

import { useLayoutEffect, useRef, type KeyboardEvent } from "react";
import { COMPOSER_MAX_HEIGHT_PX, MAX_MESSAGE_LENGTH } from "../../messaging/types";

export function MessageEditor({
  initial,
  onSave,
  onCancel,
}: {
  /** The text the message shows now. */
  initial: string;
  /** Called with the trimmed text when it is not empty and differs from the shown one. */
  onSave: (text: string) => void;
  /** Closes the editor without an edit (also what saving an empty or unchanged text does). */
  onCancel: () => void;
}) {
  // The field is left uncontrolled: the draft lives in it, and its default value (its text
  // content) stays the message's text, so the row still reads as that message while it is being
  // edited.
  const field = useRef<HTMLTextAreaElement>(null);

  /** Grows the field with its content up to the composer's tallest size. */
  const fit = (): void => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    const height = Math.min(el.scrollHeight, COMPOSER_MAX_HEIGHT_PX);
    if (height > 0) el.style.height = `${height}px`;
    else el.style.removeProperty("height");
  };

  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    fit();
    el.focus({ preventScroll: true });
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);

  const save = (): void => {
    const text = (field.current?.value ?? "").trim();
    if (text === "" || text === initial.trim()) onCancel();
    else onSave(text);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>): void => {
    if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    } else if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      save();
    }
  };

  return (
    <div className="message-editor">
      <textarea
        ref={field}
        aria-label="Edit text"
        rows={1}
        defaultValue={initial}
        maxLength={MAX_MESSAGE_LENGTH}
        onInput={fit}
        onKeyDown={onKeyDown}
      />
      <div className="button-row">
        <button type="button" className="primary" onClick={save}>
          save
        </button>
        <button type="button" onClick={onCancel}>
          cancel
        </button>
      </div>
    </div>
  );
}
