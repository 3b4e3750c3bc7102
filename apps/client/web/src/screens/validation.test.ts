import { describe, expect, it } from "vitest";
import {
  COMMON_ROTATION_PASSWORDS,
  COMMON_SETUP_PASSWORDS,
  passwordStrength,
  validateDisplayName,
  validateRotation,
  validateSetup,
  validateUnlock,
} from "./validation";

describe("passwordStrength", () => {
  it.each([
    ["", 0, "Too short"],
    ["Ab1!xyz", 0, "Too short"], // 7 characters, all four classes
    ["PASSWORD1", 0, "Too common"], // listed, typed in upper case
    ["Sunshine1", 0, "Too common"],
    ["abcdefghijklmnop", 1, "Weak"], // one class, long
    ["12345679", 1, "Weak"],
    ["Abcdef123", 2, "Fair"], // 9 characters, three classes
    ["abcdefgh1234", 2, "Fair"], // 12 characters, two classes
    ["Abcdefgh123!", 3, "Strong"], // 12 characters, four classes
    ["Abcdefgh123!x", 3, "Strong"], // 13 characters, four classes
    ["abcdefgh123!", 3, "Strong"], // three classes from 12 characters on
    ["ÄÖÜäöüßéè", 1, "Weak"], // non-ASCII letters all count as "other"
    ["aaaaaaa😀", 2, "Fair"], // 8 characters by code point, not 9 UTF-16 units
  ])("%j scores %i (%s)", (password, score, label) => {
    expect(passwordStrength(password)).toEqual({ score, label });
  });

  it("refuses every set-up list entry in any case", () => {
    expect(COMMON_SETUP_PASSWORDS).toHaveLength(10);
    for (const p of COMMON_SETUP_PASSWORDS) {
      expect(passwordStrength(p).label).toBe("Too common");
      expect(passwordStrength(p.toUpperCase()).label).toBe("Too common");
    }
  });
});

describe("validateSetup", () => {
  const strong = "Correct-Horse-9";
  it.each([
    ["", strong, strong, "Username cannot be empty"],
    ["    ", strong, strong, "Username cannot be empty"],
    ["a".repeat(51), strong, strong, "Username must be 50 characters or fewer"],
    [` ${"a".repeat(50)} `, strong, strong, null], // exactly 50 after trimming
    ["alice", "short", "short", "Password must be at least 8 characters"],
    ["alice", "iloveyou", "iloveyou", "Password is too common. Choose a stronger password."],
    ["alice", "QWERTY123", "QWERTY123", "Password is too common. Choose a stronger password."],
    ["alice", strong, strong + "x", "Passwords do not match"],
    ["alice", "abcdefgx", "abcdefgx", null], // weak is allowed, only score 0 is refused
  ])("(%j, %j, %j) → %j", (username, password, confirm, expected) => {
    expect(validateSetup(username, password, confirm)).toBe(expected);
  });
});

describe("validateRotation", () => {
  it.each([
    ["", "bob", "Correct-Horse-9", "Correct-Horse-9", "Current password is required"],
    ["old", "   ", "Correct-Horse-9", "Correct-Horse-9", "New username is required"],
    ["old", "bob", "1234567", "1234567", "New password must be at least 8 characters"],
    ["old", "bob", "Password", "Password", "Password is too common. Choose a stronger password."],
    ["old", "bob", "ABCDEFGH", "ABCDEFGH", "Password is too common. Choose a stronger password."],
    ["old", "bob", "Correct-Horse-9", "Correct-Horse-8", "Passwords do not match"],
    ["old", "b".repeat(80), "Correct-Horse-9", "Correct-Horse-9", null], // no length limit
    ["old", "bob", "aaaaaaaa", "aaaaaaaa", null], // the strength score is not used here
  ])("(%j, %j, %j, %j) → %j", (current, username, password, confirm, expected) => {
    expect(validateRotation(current, username, password, confirm)).toBe(expected);
  });

  it("accepts the set-up list's last four entries, which the rotation list lacks", () => {
    expect(COMMON_ROTATION_PASSWORDS).toEqual(COMMON_SETUP_PASSWORDS.slice(0, 6));
    for (const p of COMMON_SETUP_PASSWORDS.slice(6)) {
      expect(validateRotation("old", "bob", p, p)).toBeNull();
      expect(validateSetup("bob", p, p)).toBe(
        "Password is too common. Choose a stronger password.",
      );
    }
  });
});

describe("validateUnlock and validateDisplayName", () => {
  it.each([
    [true, "  ", "pw", "Username cannot be empty"],
    [true, "alice", "", "Password cannot be empty"],
    [false, "", "", "Password cannot be empty"],
    [false, "", "x", null], // no other password rule when unlocking
  ])("unlock (asked=%j, %j, %j) → %j", (asked, username, password, expected) => {
    expect(validateUnlock(asked, username, password)).toBe(expected);
  });

  it.each([
    ["  ", "Name cannot be empty"],
    ["n".repeat(51), "Name must be 50 characters or fewer"],
    [` ${"n".repeat(50)} `, null],
  ])("display name %j → %j", (name, expected) => {
    expect(validateDisplayName(name)).toBe(expected);
  });
});
