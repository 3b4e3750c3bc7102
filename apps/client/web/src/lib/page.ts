// Whole-page actions, kept apart so that screens stay testable.

/** Loads the user interface again from "/", so that start-up runs afresh. */
export function reloadPage(): void {
  window.location.reload();
}

/** A blocking alert. */
export function showAlert(text: string): void {
  window.alert(text);
}
