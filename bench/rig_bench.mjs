// What the whole-program benchmarks on the end-to-end rig (assets/e2e) share: their command
// line (a build folder, default build/release, and `--name value` options) and the rig's
// folders, set from it before the rig is loaded.
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const root = resolve(fileURLToPath(new URL("..", import.meta.url)));

/** Sets the rig's build and output folders from the command line; its numeric options. */
export function benchCommandLine(name, argv = process.argv.slice(2)) {
  if (!process.env.DISPLAY) {
    console.error(`${name}: needs a display (xvfb-run -a ...)`);
    process.exit(1);
  }
  const positional = argv.filter((a, i) => !a.startsWith("--") && !(i > 0 && argv[i - 1].startsWith("--")));
  process.env.QUORVEL_E2E_BUILD = resolve(positional[0] ?? process.env.QUORVEL_E2E_BUILD ?? `${root}/build/release`);
  process.env.QUORVEL_E2E_OUTPUT ??= `${process.env.QUORVEL_E2E_BUILD}/bench-output`;
  return (option, fallback) => {
    const i = argv.indexOf(`--${option}`);
    return i >= 0 ? Number(argv[i + 1]) : fallback;
  };
}
