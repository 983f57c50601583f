// The stand-by view: while the mobile panel has control, the launcher runs as a frame over the
// whole window. The desk stays mounted beneath it, and the launcher drives it through the
// launcher bridge and the page messages until the desktop takes control again.
import { useRef } from "preact/hooks";
import { sendLanguageToFrames, type PageLanguage } from "../bridge";

export const STANDBY_TITLE = "QUORVEL Launcher Standby";
/** The launcher opens on its control screen: the session and the service are already there. */
export const STANDBY_PAGE = "launcher.html?step=3";

export function LauncherStandby(props: { language(): PageLanguage; origin: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  // Like every frame the page embeds, the launcher gets the page language once it is there.
  const loaded = () => {
    const w = frame.current?.contentWindow;
    if (w) sendLanguageToFrames([w], props.language(), props.origin);
  };
  return (
    <iframe ref={frame} class="launcher-standby" data-testid="launcher-standby" title={STANDBY_TITLE} src={STANDBY_PAGE}
      onLoad={loaded} />
  );
}
