/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Signaling server used when the backend does not name one in /app-config.json. */
  readonly VITE_DEFAULT_SIGNALING_URL?: string;
  /** IP-geolocation web service asked when the platform has no position; empty: none. */
  readonly VITE_IP_GEOLOCATION_URL?: string;
  /** STUN server of a bot call's voice connection without server-given ICE servers; empty: none. */
  readonly VITE_VOICE_STUN_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
