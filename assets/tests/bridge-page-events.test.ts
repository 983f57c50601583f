// @vitest-environment happy-dom
import { expect, it } from "vitest";
import { listenPageLanguageEvent } from "../src/bridge";

it("takes the language from the page event of the same name, only the four codes", () => {
  const got: string[] = [];
  const stop = listenPageLanguageEvent(window, (c) => got.push(c));
  window.dispatchEvent(new CustomEvent("quorvel:language-changed", { detail: { language: "RU" } }));
  window.dispatchEvent(new CustomEvent("quorvel:language-changed", { detail: { language: "ZH" } }));
  window.dispatchEvent(new CustomEvent("quorvel:language-changed"));
  stop();
  window.dispatchEvent(new CustomEvent("quorvel:language-changed", { detail: { language: "TR" } }));
  expect(got).toEqual(["RU"]);
});
