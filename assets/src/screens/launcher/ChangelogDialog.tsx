// The change-log dialog: one version per tab; the primary button closes it.
import { useEffect, useState } from "preact/hooks";
import { Button, Dialog, Spinner } from "../../ui";
import { CATEGORIES, type ChangelogEntry, initialVersion, pickList, pickText } from "./changelog";
import type { PageLang } from "./rules";
import { t } from "./text";

const CATEGORY_TEXT = {
  features: "changelogFeatures", improvements: "changelogImprovements", fixes: "changelogFixes", security: "changelogSecurity",
} as const;

export function ChangelogDialog(props: {
  load: () => Promise<ChangelogEntry[]>;
  lang: PageLang;
  target?: string;
  installed: string;
  onOpenSite: () => void;
  onClose: () => void;
}) {
  const [list, setList] = useState<ChangelogEntry[] | undefined>(undefined);
  const [version, setVersion] = useState("");
  useEffect(() => {
    let live = true;
    void props.load().then((l) => {
      if (!live) return;
      setList(l);
      setVersion(initialVersion(l, props.target, props.installed));
    });
    return () => { live = false; };
  }, []);
  const entry = list?.find((e) => e.version === version);
  return (
    <Dialog title={t("changelogTitle")} onClose={props.onClose} wide
      actions={<>
        <Button kind="ghost" data-testid="changelog-site" onClick={props.onOpenSite}>{t("changelogSite")}</Button>
        <Button kind="primary" data-testid="changelog-close" onClick={props.onClose}>{t("close")}</Button>
      </>}>
      <div data-testid="dialog-changelog">
        {!list && <Spinner />}
        {list && (
          <div class="ql-tabs" role="tablist">
            {list.map((e) => (
              <button key={e.version} type="button" role="tab" aria-selected={e.version === version}
                data-testid="changelog-tab" class={`ql-tab${e.version === version ? " ql-tab-on" : ""}`}
                onClick={() => setVersion(e.version)}>v{e.version}</button>
            ))}
          </div>
        )}
        {entry && (
          <article class="ql-changelog" data-testid="changelog-entry" data-version={entry.version}>
            <h3>{pickText(entry.title, props.lang) || `v${entry.version}`}
              {entry.badge && <span class="ql-badge">{pickText(entry.badge, props.lang)}</span>}</h3>
            {entry.releaseDate && <p class="ql-faint num">{entry.releaseDate}</p>}
            {entry.isMandatory && <p class="ql-warn">{t("changelogMandatory")}</p>}
            <p>{pickText(entry.summary, props.lang)}</p>
            {CATEGORIES.map((c) => {
              const items = pickList(entry.categories?.[c], props.lang);
              return items.length === 0 ? null : (
                <section key={c}>
                  <h4>{t(CATEGORY_TEXT[c])}</h4>
                  <ul>{items.map((i) => <li key={i}>{i}</li>)}</ul>
                </section>
              );
            })}
          </article>
        )}
      </div>
    </Dialog>
  );
}
