/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Signaling server used when the backend does not name one in /app-config.json. */
  readonly VITE_DEFAULT_SIGNALING_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
