/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

const unusedGlobeLayers = decodeURIComponent(
  new URL("src/screens/peerMap/unusedGlobeLayers.ts", import.meta.url).pathname,
);

export default defineConfig({
  plugins: [react()],
  resolve: {
    // Modules the globe library needs only for layers the peer map leaves out.
    alias: {
      "three/webgpu": unusedGlobeLayers,
      "three/tsl": unusedGlobeLayers,
      "h3-js": unusedGlobeLayers,
    },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The peer map's globe (three.js) is a chunk of about 1.2 MB, loaded when first shown; the
    // main bundle stays far below this.
    chunkSizeWarningLimit: 1300,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
  },
});
