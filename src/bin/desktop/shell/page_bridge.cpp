#include "bin/desktop/shell/page_bridge.hpp"

#include "bin/desktop/shell/app_config.hpp"

namespace quorvel::desktop {
namespace {

// The halves talk through events on the document, carrying JSON text (plain strings pass
// between script worlds; objects do not).
constexpr std::string_view kRequestEvent = "quorvel:bridge-request";
constexpr std::string_view kAnswerEvent = "quorvel:bridge-answer";
constexpr std::string_view kProgramEvent = "quorvel:bridge-event";

std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

std::string with_event_names(std::string script) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"@REQUEST@", kRequestEvent}, {"@ANSWER@", kAnswerEvent}, {"@EVENT@", kProgramEvent}};
  for (const auto& [mark, name] : names)
    for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark))
      script.replace(at, mark.size(), js_string(name));
  return script;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<SendingFrame> read_frame(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  SendingFrame frame;
  auto url = text_member(doc, "url");
  auto origin = text_member(doc, "origin");
  auto top = doc.find("top");
  auto ancestors = doc.find("ancestors");
  if (!url || !origin || top == doc.end() || !top->is_boolean() || ancestors == doc.end() ||
      !ancestors->is_array())
    return std::nullopt;
  frame.url = std::move(*url);
  frame.origin = std::move(*origin);
  frame.top = top->get<bool>();
  for (const auto& a : *ancestors) {
    if (!a.is_string()) return std::nullopt;
    frame.ancestor_origins.push_back(a.get<std::string>());
  }
  return frame;
}

}  // namespace

std::string bridge_script() {
  return with_event_names(R"JS((function () {
  'use strict';
  if (window.quorvel) return;
  // Taken before any page script runs, so a page that replaces them does not break its calls.
  const doc = document;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const Custom = CustomEvent;
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  let nextCall = 1;
  function post(message) {
    return new Promise(function (resolve) {
      message.id = nextCall++;
      const text = stringify(message);
      pending.set(message.id, resolve);
      doc.dispatchEvent(new Custom(@REQUEST@, { detail: text }));
    }).then(function (text) {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  doc.addEventListener(@ANSWER@, function (e) {
    let m;
    try { m = parse(e.detail); } catch (err) { return; }
    const resolve = m && pending.get(m.id);
    if (!resolve) return;
    pending.delete(m.id);
    resolve(m.answer);
  });
  doc.addEventListener(@EVENT@, function (e) {
    let m;
    try { m = parse(e.detail); } catch (err) { return; }
    const set = m && listeners.get(m.event);
    if (!set) return;
    Array.from(set.values()).forEach(function (fn) {
      try { fn(m.payload); } catch (err) { console.error(err); }
    });
  });
  const api = Object.freeze({
    invoke: function (name, args) {
      return post({ kind: 'invoke', name: String(name), args: args === undefined ? {} : args });
    },
    listen: function (event, fn) {
      const id = nextId++;
      let m = listeners.get(event);
      if (!m) { m = new Map(); listeners.set(event, m); }
      m.set(id, fn);
      return function () { const mm = listeners.get(event); if (mm) mm.delete(id); };
    },
    emit: function (event, payload) {
      return post({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload })
        .then(function () { return undefined; });
    }
  });
  Object.defineProperty(window, 'quorvel', { value: api, writable: false, configurable: false });
  // Messages between frames count only from the program's own origin.
  if (window === window.top) {
    window.addEventListener('message', function (e) {
      if (e.origin !== window.location.origin) e.stopImmediatePropagation();
    }, true);
  }
})();)JS");
}

std::string bridge_world_script() {
  return with_event_names(R"JS((function () {
  'use strict';
  if (window.__quorvel_deliver) return;
  const appOrigin = )JS" + js_string(app_origin()) + R"JS(;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  const doc = document;
  function send(name, detail) { doc.dispatchEvent(new CustomEvent(name, { detail: detail })); }
  // What this world sees of the document; page scripts cannot change it here. The origin is
  // the document's own (a sandboxed document's is "null"), not its address's.
  function frame() {
    const ancestors = [];
    const list = location.ancestorOrigins;
    for (let i = 0; list && i < list.length; i++) ancestors.push(String(list[i]));
    return { url: String(location.href), origin: String(window.origin), top: window === window.top,
             ancestors: ancestors };
  }
  doc.addEventListener(@REQUEST@, function (e) {
    const text = e.detail;
    if (typeof text !== 'string') return;
    let id;
    try { id = JSON.parse(text).id; } catch (err) { return; }
    if (typeof id !== 'number') return;
    const answer = function (reply) { send(@ANSWER@, JSON.stringify({ id: id, answer: String(reply) })); };
    const failed = function (error) { answer(JSON.stringify({ ok: false, error: String(error) })); };
    if (!handler) { failed('The program bridge is not available'); return; }
    try {
      handler.postMessage(JSON.stringify({ message: text, frame: frame() })).then(answer, failed);
    } catch (err) {
      failed(err);
    }
  });
  // The program's events reach the top document of the program's own origin only.
  Object.defineProperty(window, '__quorvel_deliver', {
    value: function (event, payload) {
      if (window !== window.top || window.origin !== appOrigin) return;
      send(@EVENT@, JSON.stringify({ event: event, payload: payload }));
    },
    writable: false, configurable: false
  });
})();)JS");
}

std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
  const nlohmann::json outer = nlohmann::json::parse(text, nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) return std::nullopt;
  auto request_text = text_member(outer, "message");
  auto frame_doc = outer.find("frame");
  if (!request_text || frame_doc == outer.end()) return std::nullopt;
  auto frame = read_frame(*frame_doc);
  if (!frame) return std::nullopt;
  const nlohmann::json request = nlohmann::json::parse(*request_text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return std::nullopt;

  BridgeMessage message;
  message.frame = std::move(*frame);
  const auto kind = text_member(request, "kind");
  if (kind == "invoke") {
    auto name = text_member(request, "name");
    if (!name) return std::nullopt;
    message.kind = BridgeMessage::Kind::invoke;
    message.name = std::move(*name);
    auto args = request.find("args");
    message.args = args != request.end() && !args->is_null() ? *args : nlohmann::json::object();
    return message;
  }
  if (kind == "emit") {
    auto event = text_member(request, "event");
    if (!event) return std::nullopt;
    message.kind = BridgeMessage::Kind::emit;
    message.event = std::move(*event);
    auto payload = request.find("payload");
    message.payload = payload != request.end() ? *payload : nlohmann::json();
    return message;
  }
  return std::nullopt;
}

bool is_local_origin(std::string_view window_label, std::string_view page_url) {
  if (window_label != "main") return false;
  const std::string prefix = app_origin() + "/";
  return page_url.substr(0, prefix.size()) == prefix;
}

bool is_local_frame(std::string_view window_label, const SendingFrame& frame, std::string_view view_url) {
  const std::string own = app_origin();
  if (frame.origin != own) return false;
  for (const auto& origin : frame.ancestor_origins)
    if (origin != own) return false;
  // A top frame has no frame above it; any other frame has one at least.
  if (frame.top != frame.ancestor_origins.empty()) return false;
  if (frame.top && !is_local_origin(window_label, frame.url)) return false;
  return is_local_origin(window_label, view_url);
}

}  // namespace quorvel::desktop
