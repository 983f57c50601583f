// The narration plays in the real program: the manifesto from the launcher's header, one
// slide clicked, and the web view's own player takes the placeholder clip (its bytes fetched
// by the page and handed over as a blob: address): its time advances and it ends, with the
// slide's subtitle from the timings' subtitle file.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { WAIT_MS, keepFailure, shootBothThemes, waitForTestId } from "../rig.mjs";
import { NO_SCREENS, click, toSignin } from "../launcher.mjs";
import { useProgram } from "../flow.mjs";

const NARRATION = `
const stage = document.querySelector('[data-testid="narration"]');
const video = document.querySelector('[data-testid="narration-video"]');
const subtitle = document.querySelector('[data-testid="narration-subtitle"]');
return {
  slide: stage && stage.getAttribute("data-slide"),
  state: stage && stage.getAttribute("data-state"),
  time: stage ? Number(stage.getAttribute("data-time")) : 0,
  video: video ? { src: video.getAttribute("src"), time: Number(video.getAttribute("data-time") || 0),
                   ended: video.getAttribute("data-ended") === "true", error: video.error ? video.error.code : 0 } : null,
  subtitle: subtitle ? subtitle.innerText : "",
};`;

describe("media", () => {
  const flow = useProgram({ shots: "media" });

  it("plays a narration clip from the manifesto: its time advances and it ends", async (t) => {
    const { program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      await toSignin(driver, shoot);
      await click(driver, "header-manifesto");
      await waitForTestId(driver, "dialog-legal");
      const slides = await driver.findElements({ css: '[data-testid="legal-slide"]' });
      assert.equal(slides.length, 12);
      await slides[0].click();

      // The recording and the video both move and both end (each clip is about a second).
      const seen = { audioTimes: new Set(), videoTimes: new Set() };
      let last = {};
      await driver.wait(async () => {
        last = await driver.executeScript(NARRATION);
        assert.notEqual(last.state, "error", `the narration failed: ${JSON.stringify(last)}`);
        assert.notEqual(last.state, "spoken", `the recording did not play (spoken instead): ${JSON.stringify(last)}`);
        if (last.time > 0) seen.audioTimes.add(last.time);
        if (last.video?.time > 0) seen.videoTimes.add(last.video.time);
        return last.state === "ended" && last.video?.ended === true;
      }, WAIT_MS, () => `the clip did not play to its end: ${JSON.stringify(last)}`);
      assert.equal(last.slide, "1");
      assert.match(last.video.src, /^blob:/);
      assert.ok(seen.audioTimes.size >= 1 && last.time > 0.5, `the recording's time did not advance: ${JSON.stringify(last)}`);
      assert.ok(last.video.time > 0.5, `the video's time did not advance: ${JSON.stringify(last)}`);
      // The slide's line from its subtitle file, in the page language ("<placeholder line> 1: <title>.").
      assert.match(last.subtitle, / 1: /);
      await shootBothThemes(shoot, driver, "manifesto-played");
    });
  });
});
