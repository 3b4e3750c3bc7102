// The globe's surface, drawn at start from the land shapes shipped with the app (Natural Earth at
// 1:110m, via world-atlas): no image is fetched, so the globe looks the same offline.

import { geoEquirectangular, geoGraticule10, geoPath } from "d3-geo";
import { CanvasTexture, MeshPhongMaterial, SRGBColorSpace } from "three";
import { feature } from "topojson-client";
import land from "world-atlas/land-110m.json";

/** Grey tones of the surface; the globe is shown in grey scale in either theme. */
export interface EarthPalette {
  ocean: string;
  land: string;
  coast: string;
  grid: string;
}

// Dark enough that the markers (mid-greys once the colours are taken out) stand out on land.
export const DARK_EARTH: EarthPalette = {
  ocean: "#161616",
  land: "#3a3a3a",
  coast: "#686868",
  grid: "#262626",
};

export const LIGHT_EARTH: EarthPalette = {
  ocean: "#9a9a9a",
  land: "#e2e2e2",
  coast: "#f4f4f4",
  grid: "#a8a8a8",
};

/** Draws the surface in equirectangular projection (the sphere's texture layout) on a canvas. */
export function drawEarth(palette: EarthPalette, width = 2048): HTMLCanvasElement {
  const height = width / 2;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (!ctx) return canvas;
  const projection = geoEquirectangular()
    .scale(width / (2 * Math.PI))
    .translate([width / 2, height / 2]);
  const path = geoPath(projection, ctx);

  ctx.fillStyle = palette.ocean;
  ctx.fillRect(0, 0, width, height);
  ctx.beginPath();
  path(geoGraticule10());
  ctx.strokeStyle = palette.grid;
  ctx.lineWidth = 1;
  ctx.stroke();

  ctx.beginPath();
  path(feature(land, land.objects.land));
  ctx.fillStyle = palette.land;
  ctx.fill();
  ctx.strokeStyle = palette.coast;
  ctx.lineWidth = 1.5;
  ctx.stroke();
  return canvas;
}

/** The globe's material with the drawn surface; dispose both when the globe goes. */
export function earthMaterial(palette: EarthPalette): MeshPhongMaterial {
  const texture = new CanvasTexture(drawEarth(palette));
  texture.colorSpace = SRGBColorSpace;
  texture.anisotropy = 4;
  return new MeshPhongMaterial({ map: texture, shininess: 4 });
}
