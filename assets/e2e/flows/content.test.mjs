// The embedded content as the program's own pages get it: the release notes, the narration's
// timings document and its media (audio, video and subtitles under the versioned addresses the
// pages use, with their types), the voice clips and a help image, decoded by the web view.
//
// The web view's media player takes no address of the program's own scheme (it has no
// handler for it): here the media are checked as the bytes and types the pages receive; the
// media flow plays them as the pages do, from blob: addresses of those bytes.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { useProgram } from "../flow.mjs";

// Runs in the page: fetches one file the way the pages address it and reports what came.
const FETCH_BYTES = `
const [url, done] = arguments;
fetch(url).then((r) => r.arrayBuffer().then((b) => {
  const head = Array.from(new Uint8Array(b.slice(0, 12)));
  done({ status: r.status, type: r.headers.get("content-type"), size: b.byteLength, head });
}), (e) => done({ error: String(e) }));
`;

const FETCH_JSON = `
const [url, done] = arguments;
fetch(url).then((r) => r.text().then((t) => done({ status: r.status, type: r.headers.get("content-type"), text: t })),
  (e) => done({ error: String(e) }));
`;

describe("embedded content", () => {
  const flow = useProgram({});

  it("serves the release notes newest first", async () => {
    const { program } = flow;
    const answer = await program.driver.executeAsyncScript(FETCH_JSON, "changelog.json");
    assert.equal(answer.status, 200);
    assert.match(answer.type, /application\/json/);
    const notes = JSON.parse(answer.text);
    assert.equal(notes.length, 10);
    assert.deepEqual([notes[0].version, notes[9].version], ["12.1.4", "12.0.5"]);
    for (const n of notes) assert.deepEqual(Object.keys(n.title).sort(), ["en", "ru", "tr", "zn"]);
  });

  it("serves the narration's media under the pages' versioned addresses", async () => {
    const { program } = flow;
    const answer = await program.driver.executeAsyncScript(FETCH_JSON, `audio/manifesto-timings.json?v=${Date.now()}`);
    assert.equal(answer.status, 200);
    assert.match(answer.type, /application\/json/);
    const timings = JSON.parse(answer.text);
    assert.deepEqual(Object.keys(timings), ["tr", "en", "ru", "zh"]);
    const ascii = (head, from, n) => String.fromCharCode(...head.slice(from, from + n));
    for (const [lang, segments] of Object.entries(timings)) {
      assert.equal(segments.length, 12, lang);
      for (const seg of segments) {
        const v = seg.videoHash.slice(0, 8);
        const mp3 = await program.driver.executeAsyncScript(FETCH_BYTES, `audio/${seg.audioFile}?v=${v}`);
        assert.equal(mp3.status, 200, seg.audioFile);
        assert.match(mp3.type, /audio\/mpeg/, seg.audioFile);
        assert.ok(mp3.head[0] === 0xff && (mp3.head[1] & 0xe0) === 0xe0, `${seg.audioFile} is not MPEG audio`);
        const mp4 = await program.driver.executeAsyncScript(FETCH_BYTES, `audio/${seg.videoFile}?v=${v}`);
        assert.match(mp4.type, /video\/mp4/, seg.videoFile);
        assert.equal(ascii(mp4.head, 4, 4), "ftyp", seg.videoFile);
        const vtt = await program.driver.executeAsyncScript(FETCH_BYTES, `audio/${seg.vttFile}?v=${v}`);
        assert.match(vtt.type, /text\/vtt/, seg.vttFile);
        assert.equal(ascii(vtt.head, 0, 6), "WEBVTT", seg.vttFile);
      }
    }
  });

  it("serves the voice clips whole and decodes a help image", async () => {
    const { program } = flow;
    for (const clip of ["voice_L.mp3", "voice_P.mp3"]) {
      const r = await program.driver.executeAsyncScript(FETCH_BYTES, clip);
      assert.equal(r.status, 200, clip);
      assert.equal(r.size, 11232, clip);
      assert.match(r.type, /audio\/mpeg/, clip);
    }
    const size = await program.driver.executeAsyncScript(`
      const done = arguments[0];
      const img = new Image();
      img.onload = () => done([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => done(null);
      img.src = "qa/qa-long-position-tr.png";`);
    assert.ok(size && size[0] > 0 && size[1] > 0, "help image does not decode");
  });
});
