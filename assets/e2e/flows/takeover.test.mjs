// One account on one machine at a time: the demo user works on the desk of the real program
// on one machine; the same user then signs in with the program's own commands on a second
// machine (another data folder, another machine id). The first program's page sees the
// account active on the other machine, says so in the take-over text and the program ends.
// The cloud stand-in keeps the second machine's session.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";

import { DEMO, WAIT_MS, fetchWithBundle, keepFailure } from "../rig.mjs";
import { NO_SCREENS } from "../launcher.mjs";
import { handOver, hubToDesk, toControl } from "../desk.mjs";
import { useProgram } from "../flow.mjs";

const TAKEOVER_EN = "Your account has been logged in on another computer. This Quorvel application will now close.";
const TAKEOVER_TR = "Hesabınız başka bir bilgisayarda açıldığı için bu cihazdaki Quorvel uygulaması kapatılacaktır.";

/** The machine identity the program makes of a machine id file: SHA-256 of its trimmed text. */
const machineIdOf = (text) => createHash("sha256").update(text.trim()).digest("hex");

/** Whether the quorvel program started under this home still runs. */
function programRuns(home) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, "latin1").split("\0");
      if (!env.includes(`HOME=${home}`)) continue;
      if (basename(readlinkSync(`/proc/${name}/exe`)) === "quorvel") {
        const stat = readFileSync(`/proc/${name}/stat`, "latin1");
        if (!/^\d+ \(.*\) Z /.test(stat)) return true;
      }
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return false;
}

describe("session take-over", () => {
  const flow = useProgram({
    shots: "takeover",
    // Two machines the cloud tells apart: the program starts as the first.
    prepare: (rig) => {
      const machine = {};
      for (const [name, text] of [["first", "11111111111111111111111111111111"], ["second", "22222222222222222222222222222222"]]) {
        const file = join(rig.runDir, `machine-id-${name}`);
        writeFileSync(file, `${text}\n`);
        machine[name] = { file, id: machineIdOf(text) };
      }
      return machine;
    },
    program: ({ prepared }) => ({ env: { QUORVEL_MACHINE_ID_FILE: prepared.first.file } }),
  });

  /** The demo user's record as the cloud reports it. */
  const userRecord = async () => {
    const { rig } = flow;
    const answer = await fetchWithBundle(`${rig.cloudUrl}/api/user?op=info&userCode=${DEMO.userCode}`,
      { headers: { Authorization: `Bearer ${rig.token}` } }, rig.caBundle);
    assert.equal(answer.status, 200, answer.text);
    return JSON.parse(answer.text);
  };

  it("a sign-in on a second machine closes the program on the first with the take-over text", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver, home } = program;
    await keepFailure(driver, shoot, async () => {
      await toControl(program, rig, shoot);
      // The sign-in on this machine is the account's session.
      await driver.wait(async () => (await userRecord()).MachineId === flow.prepared.first.id, WAIT_MS,
        "the cloud does not hold the first machine's sign-in");
      await handOver(driver);
      await hubToDesk(driver);
      // The desk's check has run once and found the session here: nothing closes.
      await driver.sleep(11_000);
      assert.ok(programRuns(home), "the program ended while the session was its own");

      // The second machine: the same user, the program's own commands, another data folder.
      const second = mkdtempSync(join(rig.runDir, "second-"));
      const script = join(second, "signin.txt");
      writeFileSync(script, [
        `perform_api_login_proxy ${JSON.stringify({ userCode: DEMO.userCode, password: rig.password })}`,
        `update_user_login_status_in_database ${JSON.stringify({ userCode: DEMO.userCode, isActive: true, isUser: true, ipAddress: "127.0.0.1", deviceId: DEMO.deviceId })}`,
        "",
      ].join("\n"));
      const run = spawnSync(join(rig.paths.build, "tests/quorvel-invoke"), ["--data-dir", join(second, "data"), "--script", script], {
        env: {
          ...rig.baseEnv, ...rig.standInEnv, QUORVEL_SECRET_SERVICE: "off", QUORVEL_CLOUD_URL: rig.cloudUrl,
          VDS_API_BASE: rig.cloudUrl, QUORVEL_CA_BUNDLE: rig.caBundle, QUORVEL_MACHINE_ID_FILE: flow.prepared.second.file,
        },
        encoding: "utf8",
        timeout: WAIT_MS,
      });
      assert.equal(run.status, 0, run.stderr);
      const answers = run.stdout.trim().split("\n").map((l) => JSON.parse(l));
      assert.ok(answers.every((a) => "ok" in a), run.stdout);
      assert.equal((await userRecord()).MachineId, flow.prepared.second.id);

      // Within the check's interval the first program's page says why it closes, and it ends.
      let said = "";
      await driver.wait(async () => {
        try {
          said = await driver.executeScript(
            "const b = document.querySelector('[data-testid=\"main-banner\"]'); return b ? b.innerText : '';");
        } catch {
          return !programRuns(home);  // the window is gone
        }
        return said.includes(TAKEOVER_EN) || said.includes(TAKEOVER_TR);
      }, 30_000 + WAIT_MS, "the first program's page did not take notice of the other machine");
      if (said) {
        assert.ok(said.includes(TAKEOVER_EN) || said.includes(TAKEOVER_TR), said);
        await shoot(driver, "takeover-notice").catch(() => {});
      }
      await driver.wait(async () => !programRuns(home), WAIT_MS, "the first program did not end");
      assert.ok(said, "the program ended without showing the take-over text");

      // The first machine's closing report left the second machine's session alone.
      const record = await userRecord();
      assert.equal(record.MachineId, flow.prepared.second.id);
      assert.equal(record.SessionActive, true);
    });
  });
});
