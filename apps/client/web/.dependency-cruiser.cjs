// The frontend's layers and the rule that they only look down:
//   lib → network → messaging → screens → app
// Each layer may import from the layers before it, never from one after it; `app` (the
// composition root) assembles the others. Import cycles are refused everywhere.
// `npm run --silent lint` runs this check; `npm test` runs it before the unit tests.

/** The layers in order, lowest first. */
const LAYERS = ["lib", "network", "messaging", "screens", "app"];

const layerRules = LAYERS.slice(0, -1).map((layer, i) => ({
  name: `${layer}-looks-down`,
  comment: `${layer} may use only ${LAYERS.slice(0, i).join(", ") || "itself"}`,
  severity: "error",
  from: { path: `^src/${layer}/` },
  to: { path: `^src/(${LAYERS.slice(i + 1).join("|")})/` },
}));

/** @type {import('dependency-cruiser').IConfiguration} */
module.exports = {
  forbidden: [
    ...layerRules,
    {
      name: "no-circular",
      comment: "import cycles hide which module owns what",
      severity: "error",
      from: {},
      to: { circular: true },
    },
  ],
  options: {
    doNotFollow: { path: "node_modules" },
    tsConfig: { fileName: "tsconfig.json" },
    tsPreCompilationDeps: true,
    enhancedResolveOptions: { extensions: [".ts", ".tsx", ".js", ".mjs"] },
  },
};
