// The reader's one style sheet: a dark translucent toolbar and card above all page content.
export const READER_STYLE = `
@keyframes quorvel-fade-in { from { opacity: 0; transform: translateY(4px); } to { opacity: 1; transform: none; } }
.quorvel-toolbar, .quorvel-card {
  all: initial; box-sizing: border-box; z-index: 2147483647;
  font: 13px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #e5e7eb;
  background: rgba(17, 24, 39, 0.94); border: 1px solid rgba(255, 255, 255, 0.12);
  box-shadow: 0 10px 30px rgba(0, 0, 0, 0.45); animation: quorvel-fade-in 0.15s ease-out;
}
.quorvel-toolbar { position: absolute; display: flex; gap: 6px; align-items: center; padding: 6px; border-radius: 10px; }
.quorvel-toolbar *, .quorvel-card * { box-sizing: border-box; font: inherit; }
.quorvel-btn {
  all: unset; cursor: pointer; padding: 5px 10px; border-radius: 7px; color: #e5e7eb; white-space: nowrap;
  background: rgba(255, 255, 255, 0.08); border: 1px solid rgba(255, 255, 255, 0.14);
}
.quorvel-btn:hover { background: rgba(255, 255, 255, 0.16); }
.quorvel-btn-primary { background: #10b981; border-color: #10b981; color: #06281d; font-weight: 600; }
.quorvel-btn-primary:hover { background: #34d399; }
.quorvel-speed-select, .quorvel-card-speed-select {
  -webkit-appearance: none; appearance: none; cursor: pointer;
  background: #1f2937 linear-gradient(45deg, transparent 50%, #9ca3af 50%) no-repeat right 12px center / 5px 5px;
  color: #e5e7eb; border: 1px solid rgba(255, 255, 255, 0.14); border-radius: 7px; padding: 4px 22px 4px 8px;
}
.quorvel-speed-select option, .quorvel-card-speed-select option { background: #111827; color: #e5e7eb; }
.quorvel-card { position: fixed; display: block; min-width: 280px; max-width: 360px; width: 320px; border-radius: 12px; }
.quorvel-card-header {
  display: flex; align-items: center; justify-content: space-between; gap: 8px; padding: 10px 12px;
  border-bottom: 1px solid rgba(255, 255, 255, 0.1); cursor: move; user-select: none;
}
.quorvel-card-title { color: #10b981; font-weight: 700; }
.quorvel-card-close { all: unset; cursor: pointer; color: #9ca3af; font-size: 18px; line-height: 1; padding: 0 4px; }
.quorvel-card-close:hover { color: #f9fafb; }
.quorvel-card-body { display: block; max-height: 200px; overflow-y: auto; padding: 10px 12px; white-space: pre-wrap; }
.quorvel-card-body p { margin: 0 0 10px; }
.quorvel-card-waiting { color: #9ca3af; font-style: italic; }
.quorvel-card-footer {
  display: flex; flex-wrap: wrap; align-items: center; gap: 6px; padding: 8px 12px 12px;
  border-top: 1px solid rgba(255, 255, 255, 0.1);
}
.quorvel-card-footer label { color: #9ca3af; }
.quorvel-card-warning { color: #ef4444; margin-bottom: 8px; }
`;
