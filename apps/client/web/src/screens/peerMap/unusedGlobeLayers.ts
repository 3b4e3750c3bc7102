// Stands in for modules that the globe library imports only for layers the peer map does not use
// (hexagon bins use h3-js; GPU-computed heat maps and the WebGPU renderer use three/webgpu and
// three/tsl). `vite.config.ts` points those imports here, which halves the globe's chunk. Using
// one of those layers fails at once with the error below.

function unavailable(): never {
  throw new Error("this globe layer is not part of the build");
}

export class WebGPURenderer {
  constructor() {
    unavailable();
  }
}

export class StorageInstancedBufferAttribute {
  constructor() {
    unavailable();
  }
}

export const latLngToCell = unavailable;
export const cellToLatLng = unavailable;
export const cellToBoundary = unavailable;
export const polygonToCells = unavailable;
