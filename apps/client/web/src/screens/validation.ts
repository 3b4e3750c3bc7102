// Input rules of the identity screens. Lengths count characters (code points), not UTF-16 units.

export const MAX_NAME_LENGTH = 50;
export const MIN_PASSWORD_LENGTH = 8;

/** Refused at set-up (compared with the lower-cased password). */
export const COMMON_SETUP_PASSWORDS: readonly string[] = [
  "password",
  "12345678",
  "123456789",
  "1234567890",
  "qwerty123",
  "abcdefgh",
  "iloveyou",
  "trustno1",
  "sunshine1",
  "password1",
];

/** Refused by the rotation form (compared ignoring case). */
export const COMMON_ROTATION_PASSWORDS: readonly string[] = [
  "password",
  "12345678",
  "123456789",
  "1234567890",
  "qwerty123",
  "abcdefgh",
];

export type StrengthScore = 0 | 1 | 2 | 3;
export type StrengthLabel = "Too short" | "Too common" | "Weak" | "Fair" | "Strong";

export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

function characterClasses(password: string): number {
  let lower = false;
  let upper = false;
  let digit = false;
  let other = false;
  for (const ch of password) {
    if (ch >= "a" && ch <= "z") lower = true;
    else if (ch >= "A" && ch <= "Z") upper = true;
    else if (ch >= "0" && ch <= "9") digit = true;
    else other = true;
  }
  return Number(lower) + Number(upper) + Number(digit) + Number(other);
}

export function passwordStrength(password: string): { score: StrengthScore; label: StrengthLabel } {
  const length = charCount(password);
  if (length < MIN_PASSWORD_LENGTH) return { score: 0, label: "Too short" };
  if (COMMON_SETUP_PASSWORDS.includes(password.toLowerCase())) {
    return { score: 0, label: "Too common" };
  }
  const classes = characterClasses(password);
  if (classes <= 1) return { score: 1, label: "Weak" };
  if (length < 12 || classes <= 2) return { score: 2, label: "Fair" };
  return { score: 3, label: "Strong" };
}

export const TOO_COMMON = "Password is too common. Choose a stronger password.";
export const PASSWORDS_DIFFER = "Passwords do not match";

/** The set-up form's first failing rule, or null. */
export function validateSetup(username: string, password: string, confirm: string): string | null {
  const name = username.trim();
  if (name === "") return "Username cannot be empty";
  if (charCount(name) > MAX_NAME_LENGTH) return "Username must be 50 characters or fewer";
  if (charCount(password) < MIN_PASSWORD_LENGTH) return "Password must be at least 8 characters";
  if (passwordStrength(password).score === 0) return TOO_COMMON;
  if (password !== confirm) return PASSWORDS_DIFFER;
  return null;
}

/** The unlock form's first failing rule, or null. */
export function validateUnlock(
  usernameAsked: boolean,
  username: string,
  password: string,
): string | null {
  if (usernameAsked && username.trim() === "") return "Username cannot be empty";
  if (password === "") return "Password cannot be empty";
  return null;
}

/** The rotation form's first failing rule, or null. */
export function validateRotation(
  currentPassword: string,
  newUsername: string,
  newPassword: string,
  confirm: string,
): string | null {
  if (currentPassword === "") return "Current password is required";
  if (newUsername.trim() === "") return "New username is required";
  if (charCount(newPassword) < MIN_PASSWORD_LENGTH) {
    return "New password must be at least 8 characters";
  }
  if (COMMON_ROTATION_PASSWORDS.includes(newPassword.toLowerCase())) return TOO_COMMON;
  if (newPassword !== confirm) return PASSWORDS_DIFFER;
  return null;
}

/** The display-name rule, or null. */
export function validateDisplayName(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === "") return "Name cannot be empty";
  if (charCount(trimmed) > MAX_NAME_LENGTH) return "Name must be 50 characters or fewer";
  return null;
}
