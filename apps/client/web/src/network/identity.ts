// Records of the backend's identity commands.

/** Result of `get_identity_info`. */
export interface IdentityInfo {
  public_key: string;
  fingerprint: string;
  display_name: string | null;
}

/** Result of `rotate_identity`: the signature is made with the old key over the new one. */
export interface RotationRecord {
  old_public_key: string;
  new_public_key: string;
  signature: string;
}
