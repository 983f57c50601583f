// Small pieces the desk and the hub share: a load's four states, sortable headers, figures.
import type { ComponentChildren } from "preact";
import { Button, Notice, Spinner } from "../../ui";
import type { Load } from "./store";
import type { SortState } from "./tables";
import { currentLang } from "../../i18n";
import { t } from "./texts";

/** A failed load in the page's words, with the cause after it (never a doubled full stop). */
export function loadErrorText(error: string, what: string): string {
  const trimmed = error.replace(/[.\s]+$/, "");
  if (currentLang.value === "en" || !trimmed.startsWith("Could not load ")) return `${trimmed}.`;
  return `${t("load_failed", { what })}: ${trimmed.replace(/^Could not load [^:]*: /, "")}.`;
}

export function LoadView<T>(props: {
  load: Load<T>;
  what: string;
  isEmpty?: (value: T) => boolean;
  empty: ComponentChildren;
  onRetry?: () => void;
  children: (value: T) => ComponentChildren;
}) {
  const { load } = props;
  if (load.state === "loading") {
    return <div class="desk-state" data-state="loading"><Spinner /> {t("loading_what", { what: props.what })}</div>;
  }
  if (load.state === "error") {
    return (
      <div class="desk-state" data-state="error">
        <Notice kind="error" action={props.onRetry && <Button onClick={props.onRetry}>{t("retry")}</Button>}>
          {loadErrorText(load.error, props.what)} {t("error_next")}.
        </Notice>
      </div>
    );
  }
  if (props.isEmpty?.(load.value)) return <div class="desk-state muted" data-state="empty">{props.empty}</div>;
  return <>{props.children(load.value)}</>;
}

export function SortHead<K extends string>(props: {
  label: string;
  column: K;
  sort: SortState<K>;
  onSort: (column: K) => void;
  num?: boolean;
  /** Left out in a narrow window. */
  wide?: boolean;
}) {
  const on = props.sort.column === props.column;
  const cls = [props.num ? "num" : "", props.wide ? "desk-col-wide" : ""].filter(Boolean).join(" ");
  return (
    <th class={cls || undefined} aria-sort={on ? (props.sort.dir === "asc" ? "ascending" : "descending") : "none"}>
      <button type="button" class="desk-sort" data-column={props.column} onClick={() => props.onSort(props.column)}>
        {props.label}{on ? (props.sort.dir === "asc" ? " ▲" : " ▼") : ""}
      </button>
    </th>
  );
}

export function Figure(props: { label: string; value: string; tone?: "up" | "down" | ""; testid?: string }) {
  return (
    <div class="desk-figure" data-testid={props.testid}>
      <span class="desk-figure-label">{props.label}</span>
      <span class={`desk-figure-value num${props.tone ? ` ${props.tone}` : ""}`}>{props.value}</span>
    </div>
  );
}

export function tone(value: number): "up" | "down" | "" {
  return value > 0 ? "up" : value < 0 ? "down" : "";
}
