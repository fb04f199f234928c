// The workshop dashboard: the server's figures, its lines, one page of a
// line's objects with their attributes, and the last events, kept current
// from /api/events. Runs in the browser's one thread; server texts only ever
// reach the page through textContent and attribute setters.
"use strict";

(function () {
  const kStatePollMs = 1500;
  const kRequestTimeoutMs = 5000;
  const kDetailConcurrency = 8;  // object details fetched at once
  const kEventsShown = 20;
  const kRenderDelayMs = 100;  // the event list, at most this often
  const kPrefixDelayMs = 250;
  const kPageReloadDelayMs = 300;  // objects made or gone near the page
  const kTotalRefreshMs = 500;  // objects made or gone past the page
  const kBackoffMs = [500, 1000, 2000, 4000, 5000];

  // What the objects table shows: one page of one line, by name prefix.
  const view = { line: null, prefix: "", offset: 0, limit: 50, total: 0, names: [] };
  // name -> { tr, attrs (ul), cells: Map(attr -> span), loaded, queued }
  const rows = new Map();
  let pageGeneration = 0;
  let pageAbort = null;
  let rowsDue = false;  // a page load is due or under way, its rows not yet shown
  let totalTimer = null;
  let pageReloadTimer = null;

  const counters = { events: 0, offPage: 0 };
  const eventLog = [];  // newest last, at most kEventsShown
  let renderTimer = null;

  let lastState = null;
  let stateFailed = false;

  // live: the stream is open, so the page follows every change.
  const stream = { source: null, live: false, attempt: 0, retryTimer: null, countdown: null };

  function $(id) {
    return document.getElementById(id);
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  // ---- the token ------------------------------------------------------

  // A server that asks for a bearer token gets it from the address's
  // fragment (#token=..., never sent to any server, and removed from the
  // address bar at once) or from a prompt after a 401, and keeps it for
  // this tab only. Requests send it as a header; the event stream, which
  // cannot send headers, as the access_token parameter.
  const kTokenKey = "workshop.token";
  let token = readToken();
  let asking = false;

  function readToken() {
    const found = /(?:^#|&)token=([^&]*)/.exec(location.hash);
    if (found) {
      const given = decodeURIComponent(found[1]);
      try {
        sessionStorage.setItem(kTokenKey, given);
      } catch (e) {
        // Storage refused (a private window): the token lives in the page.
      }
      history.replaceState(null, "", location.pathname + location.search);
      return given;
    }
    try {
      return sessionStorage.getItem(kTokenKey) || "";
    } catch (e) {
      return "";
    }
  }

  // After a 401: ask once at a time; a new token reconnects everything.
  function askForToken() {
    if (asking) return;
    asking = true;
    setTimeout(() => {
      const given = window.prompt("This workshop server needs its access token:", "");
      asking = false;
      if (!given) {
        showBanner("The server needs an access token: open the page as " +
            location.pathname + "#token=<token>, or reload to be asked again.");
        return;
      }
      token = given.trim();
      try {
        sessionStorage.setItem(kTokenKey, token);
      } catch (e) {
        // As above.
      }
      if (stream.source) stream.source.close();
      stream.source = null;
      clearTimeout(stream.retryTimer);
      connect();
    }, 0);
  }

  function eventsUrl() {
    return "/api/events" + (token ? "?access_token=" + encodeURIComponent(token) : "");
  }

  // ---- fetching -------------------------------------------------------

  // Attribute values keep the text the server wrote: a 64-bit integer past
  // 2^53 stays exact and a float reads as the server printed it.
  function keepValueText(key, value, context) {
    const source = context && context.source;
    const number = key === "value" && typeof value === "number";
    return number && typeof source === "string" ? source : value;
  }

  function parse(text) {
    return JSON.parse(text, keepValueText);
  }

  // `cancel` (an AbortSignal) gives up a request whose answer is no longer
  // wanted.
  async function getJSON(path, cancel) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), kRequestTimeoutMs);
    if (cancel) cancel.addEventListener("abort", () => abort.abort());
    try {
      const headers = token ? { Authorization: "Bearer " + token } : {};
      const res = await fetch(path, { cache: "no-store", signal: abort.signal, headers });
      const text = await res.text();
      if (res.status === 401) askForToken();
      if (!res.ok) {
        const error = new Error(res.status + " " + text.trim());
        error.status = res.status;
        throw error;
      }
      return parse(text);
    } finally {
      clearTimeout(timer);
    }
  }

  // Runs `work` on every item, at most `limit` at once; results in order.
  async function mapLimited(items, limit, work) {
    const results = new Array(items.length);
    let next = 0;
    async function worker() {
      while (next < items.length) {
        const at = next++;
        results[at] = await work(items[at], at);
      }
    }
    const workers = [];
    for (let i = 0; i < Math.min(limit, items.length); i++) workers.push(worker());
    await Promise.all(workers);
    return results;
  }

  // ---- server figures -------------------------------------------------

  const kFigures = [
    ["state", "State"],
    ["uptime_ms", "Uptime", formatDuration],
    ["lines", "Lines"],
    ["clients", "Clients"],
    ["timers", "Timers"],
    ["requests", "Requests"],
    ["bytes_in", "Bytes in", formatBytes],
    ["bytes_out", "Bytes out", formatBytes],
    ["writer_queued_bytes", "Writer queue", formatBytes],
    ["writer_dropped", "Writer dropped"],
    ["feed_changes", "Feed changes"],
    ["feed_delivered", "Feed delivered"],
    ["feed_coalesced", "Feed coalesced"],
    ["http_streams", "HTTP streams"],
  ];
  const kStateNames = ["unknown", "not ready", "OPEN", "close"];

  function formatCount(n) {
    return typeof n === "number" ? n.toLocaleString("en-US") : String(n);
  }

  function formatDuration(ms) {
    if (typeof ms !== "number") return String(ms);
    let s = Math.floor(ms / 1000);
    const d = Math.floor(s / 86400);
    s -= d * 86400;
    const h = Math.floor(s / 3600);
    s -= h * 3600;
    const m = Math.floor(s / 60);
    s -= m * 60;
    if (d) return d + "d " + h + "h " + m + "m";
    return h ? h + "h " + m + "m " + s + "s" : m + "m " + s + "s";
  }

  function formatBytes(n) {
    if (typeof n !== "number") return String(n);
    if (n < 1024) return n + " B";
    const units = ["KiB", "MiB", "GiB", "TiB"];
    let value = n / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit++;
    }
    return value.toFixed(1) + " " + units[unit];
  }

  function figureCell(key, label) {
    let dd = document.querySelector('#state dd[data-key="' + key + '"]');
    if (dd) return dd;
    const box = el("div", "figure");
    box.append(el("dt", "", label));
    dd = el("dd");
    dd.dataset.key = key;
    box.append(dd);
    $("state").append(box);
    return dd;
  }

  function renderState(state) {
    for (const [key, label, format] of kFigures) {
      if (!(key in state)) continue;
      figureCell(key, label).textContent = format ? format(state[key]) : formatCount(state[key]);
    }
    const cell = figureCell("state", "State");
    cell.className = "state";
    const known = kStateNames.indexOf(state.state);
    if (known >= 0) cell.classList.add("state-" + known);
    $("state").classList.toggle("stale", false);
  }

  async function loadState() {
    let state;
    try {
      state = await getJSON("/api/state");
    } catch (e) {
      stateFailed = true;
      $("state").classList.add("stale");
      const cell = figureCell("state", "State");
      cell.textContent = "unreachable";
      cell.className = "state";
      return;
    }
    const changed = lastState !== null && lastState.state !== state.state;
    lastState = state;
    stateFailed = false;
    renderState(state);
    if (changed) onStateChanged(state.state);
  }

  function onStateChanged(name) {
    logEvent("state", "server state " + name);
    reloadAll();
  }

  // ---- lines ----------------------------------------------------------

  async function loadLines() {
    let data;
    try {
      data = await getJSON("/api/lines");
    } catch (e) {
      return false;
    }
    const lines = Array.isArray(data.lines) ? data.lines : [];
    const ids = lines.map((line) => line.id);
    const before = view.line;
    if (!ids.includes(view.line)) {
      view.line = ids.length ? ids[0] : null;
      view.offset = 0;
    }
    renderLines(lines);
    return before !== view.line;
  }

  // Rebuilt only when the set of lines changes, so that a focused button
  // keeps its focus while the counts move.
  function renderLines(lines) {
    const body = $("lines");
    const shown = Array.from(body.rows, (tr) => tr.dataset.line).join(",");
    if (shown === lines.map((line) => String(line.id)).join(",")) {
      lines.forEach((line, i) => {
        body.rows[i].querySelector(".count").textContent = formatCount(line.objects);
      });
    } else {
      body.replaceChildren(...lines.map(makeLineRow));
    }
    markSelectedLine();
    $("lines-empty").hidden = lines.length > 0;
  }

  function makeLineRow(line) {
    const tr = el("tr");
    tr.dataset.line = String(line.id);
    const th = el("th", "", "Line " + line.id);
    th.scope = "row";
    const button = el("button", "", "Show");
    button.type = "button";
    button.setAttribute("aria-label", "Show the objects of line " + line.id);
    button.addEventListener("click", () => selectLine(line.id));
    const td = el("td");
    td.append(button);
    tr.append(th, el("td", "num count", formatCount(line.objects)), td);
    return tr;
  }

  function markSelectedLine() {
    for (const tr of $("lines").rows) {
      const selected = tr.dataset.line === String(view.line);
      tr.classList.toggle("selected", selected);
      const button = tr.querySelector("button");
      button.textContent = selected ? "Shown" : "Show";
      button.setAttribute("aria-pressed", selected ? "true" : "false");
    }
  }

  function adjustLineCount(line, delta) {
    const tr = Array.from($("lines").rows).find((row) => row.dataset.line === String(line));
    if (!tr) return;
    const cell = tr.querySelector(".count");
    const n = Number(cell.textContent.replace(/,/g, "")) + delta;
    if (Number.isFinite(n) && n >= 0) cell.textContent = formatCount(n);
  }

  function selectLine(id) {
    if (id === view.line) return;
    view.line = id;
    view.offset = 0;
    markSelectedLine();
    loadPage();
  }

  // ---- the objects page -----------------------------------------------

  function pageQuery(offset, limit) {
    let q = "/api/objects?line=" + encodeURIComponent(view.line) + "&offset=" + offset +
        "&limit=" + limit;
    if (view.prefix) q += "&prefix=" + encodeURIComponent(view.prefix);
    return q;
  }

  function detailPath(name) {
    return "/api/objects/" + encodeURIComponent(name) + "?line=" + encodeURIComponent(view.line);
  }

  async function loadPage() {
    const generation = ++pageGeneration;
    // The requests of the page this one replaces are given up.
    if (pageAbort) pageAbort.abort();
    pageAbort = new AbortController();
    const cancel = pageAbort.signal;
    // Loaded while the stream is open, the page stays current from here on.
    const live = stream.live;
    clearTimeout(pageReloadTimer);
    pageReloadTimer = null;
    setBusy(true);
    rowsDue = true;
    if (view.line === null) {
      showPage([], 0, "No line is loaded yet.", live);
      setBusy(false);
      return;
    }
    let list;
    try {
      list = await getJSON(pageQuery(view.offset, view.limit), cancel);
    } catch (e) {
      if (generation === pageGeneration) {
        showObjectsError(e);
        rowsDue = false;
        setBusy(false);
      }
      return;
    }
    if (generation !== pageGeneration) return;
    // Objects went while the page was shown: step back to the last page.
    if (list.objects.length === 0 && list.total > 0 && view.offset > 0) {
      view.offset = Math.max(0, Math.floor((list.total - 1) / view.limit) * view.limit);
      return loadPage();
    }
    const empty = view.prefix ? "No object's name starts with that." : "This line has no objects.";
    showPage(list.objects, list.total, list.objects.length ? "" : empty, live);
    await mapLimited(list.objects, kDetailConcurrency,
        (object) => loadDetail(object.name, generation, cancel));
    if (generation === pageGeneration && pageReloadTimer === null) setBusy(false);
  }

  // The table is busy from the moment a load is due until its last row has
  // its attributes.
  function setBusy(busy) {
    $("objects-table").setAttribute("aria-busy", busy ? "true" : "false");
  }

  async function loadDetail(name, generation, cancel) {
    if (generation !== pageGeneration) return;
    let detail = null;
    let failure = null;
    try {
      detail = await getJSON(detailPath(name), cancel);
    } catch (e) {
      failure = e;
    }
    const row = rows.get(name);
    if (generation !== pageGeneration || !row) return;
    if (detail) {
      fillRow(row, detail);
    } else {
      const text = failure.status === 404 ? "gone" : "not loaded: " + failure.message;
      row.attrs.replaceChildren(el("li", "note", text));
    }
    row.loaded = true;
    for (const change of row.queued) setValue(row, change);
    row.queued = [];
  }

  function showPage(objects, total, note, live) {
    rowsDue = false;
    if (live && stream.live) $("objects-panel").classList.remove("stale");
    else markStale();
    view.total = total;
    view.names = objects.map((object) => object.name);
    rows.clear();
    const body = $("objects");
    body.replaceChildren();
    for (const object of objects) body.append(makeRow(object));
    $("objects-empty").textContent = note;
    $("objects-empty").hidden = !note;
    $("objects-line").textContent = view.line === null ? "" : "of line " + view.line;
    renderPager();
  }

  // A refusal empties the table; a server that does not answer leaves the
  // rows as they were, marked as not live, until the stream is back.
  function showObjectsError(error) {
    if (error.status) {
      showPage([], 0, "The objects could not be loaded (" + error.message + ").", false);
      return;
    }
    markStale();
    $("objects-empty").textContent = "The server did not answer.";
    $("objects-empty").hidden = false;
  }

  // Without the stream the rows keep the values they had: say so, until a
  // page loaded over a live stream replaces them.
  function markStale() {
    const panel = $("objects-panel");
    if (panel.classList.contains("stale")) return;
    panel.classList.add("stale");
    $("stale-note").textContent = "Not live: values as of " + clock(new Date()) + ".";
  }

  function makeRow(object) {
    const tr = el("tr");
    tr.dataset.object = object.name;
    const th = el("th", "name", object.name);
    th.scope = "row";
    const attrs = el("ul", "attrs");
    attrs.append(el("li", "note", "loading…"));
    const td = el("td");
    td.append(attrs);
    tr.append(th, el("td", "class", object.class), td);
    rows.set(object.name, { tr: tr, attrs: attrs, cells: new Map(), loaded: false, queued: [] });
    return tr;
  }

  function fillRow(row, detail) {
    row.attrs.replaceChildren();
    row.cells.clear();
    for (const attr of detail.attrs || []) addAttr(row, attr.name, attr.type, attr.value);
    if (!row.cells.size) row.attrs.append(el("li", "note", "no attributes"));
  }

  function addAttr(row, name, type, value) {
    const li = el("li", "attr");
    const valueSpan = el("span", "value");
    valueSpan.dataset.attr = name;
    li.append(el("span", "attr-name", name), valueSpan);
    row.attrs.append(li);
    row.cells.set(name, valueSpan);
    showValue(valueSpan, type, value);
    return valueSpan;
  }

  // A float attribute holds 32 bits, which the server writes with all the
  // digits of the double it becomes (0.8 as 0.80000001192092896): shown
  // with the fewest digits that give back the same float, the server's text
  // in the tooltip.
  function floatText(text) {
    const n = Number(text);
    if (!Number.isFinite(n) || Math.fround(n) !== n) return text;
    for (let digits = 1; digits <= 9; digits++) {
      const shorter = Number(n.toPrecision(digits));
      if (Math.fround(shorter) === n) return String(shorter);
    }
    return text;
  }

  function showValue(span, type, value) {
    const raw = value === null || value === undefined ? "" : String(value);
    const text = type === "float" ? floatText(raw) : raw;
    span.textContent = text;
    const exact = text !== raw ? " = " + raw : "";
    span.parentNode.title = span.dataset.attr + " (" + type + ")" + exact;
    span.dataset.type = type || "";
    span.classList.toggle("empty", text === "");
  }

  function setValue(row, change) {
    let span = row.cells.get(change.attr);
    if (!span) {
      if (!row.cells.size) row.attrs.replaceChildren();
      span = addAttr(row, change.attr, change.type, change.value);
    } else {
      showValue(span, change.type, change.value);
    }
    // Restart the highlight: a second change within its time flashes again.
    span.classList.remove("changed");
    void span.offsetWidth;
    span.classList.add("changed");
  }

  function renderPager() {
    const from = view.total ? view.offset + 1 : 0;
    const to = Math.min(view.offset + view.names.length, view.total);
    let text = from ? from.toLocaleString("en-US") + "–" + to.toLocaleString("en-US") : "0";
    text += " of " + formatCount(view.total);
    if (view.prefix) text += " matching";
    $("range").textContent = text;
    $("first").disabled = $("prev").disabled = view.offset === 0;
    $("next").disabled = $("last").disabled = view.offset + view.limit >= view.total;
  }

  function goTo(offset) {
    const last = Math.max(0, Math.floor((view.total - 1) / view.limit) * view.limit);
    view.offset = Math.min(Math.max(0, offset), last);
    loadPage();
  }

  // The total moves at once with each event; the server's count follows,
  // since a page loaded meanwhile may already have counted an object whose
  // event was still on its way.
  function countChanged() {
    renderPager();
    if (totalTimer !== null) return;
    totalTimer = setTimeout(refreshTotal, kTotalRefreshMs);
  }

  async function refreshTotal() {
    totalTimer = null;
    if (view.line === null) return;
    const generation = pageGeneration;
    try {
      const list = await getJSON(pageQuery(0, 1));
      if (generation === pageGeneration && totalTimer === null) {
        view.total = list.total;
        renderPager();
      }
    } catch (e) {
      // The next event or page load tries again.
    }
  }

  function schedulePageReload() {
    setBusy(true);
    rowsDue = true;
    if (pageReloadTimer !== null) return;
    pageReloadTimer = setTimeout(() => {
      pageReloadTimer = null;
      loadPage();
    }, kPageReloadDelayMs);
  }

  // True when an object of that name belongs on the page or before it, so
  // that the page's rows change when it comes or goes.
  function touchesPage(name) {
    if (view.prefix && !name.startsWith(view.prefix)) return false;
    if (view.names.length < view.limit) return true;
    return name <= view.names[view.names.length - 1];
  }

  // ---- events ---------------------------------------------------------

  function onValue(change) {
    const onLine = change.line === view.line;
    const row = onLine ? rows.get(change.object) : undefined;
    if (row) {
      if (row.loaded) setValue(row, change);
      else row.queued.push(change);
    } else if (!(onLine && rowsDue && touchesPage(change.object))) {
      // A new object's values follow its event; the page on its way shows
      // them, so they are not changes off the page.
      counters.offPage++;
    }
    logEvent("value", change.object + "." + change.attr + " = " + eventValue(change), change.line);
  }

  function eventValue(change) {
    const raw = change.value === null || change.value === undefined ? "" : String(change.value);
    if (change.type === "string") return JSON.stringify(raw);
    return change.type === "float" ? floatText(raw) : raw;
  }

  function onObject(made) {
    adjustLineCount(made.line, +1);
    if (made.line === view.line) {
      if (!view.prefix || made.object.startsWith(view.prefix)) view.total++;
      if (touchesPage(made.object)) schedulePageReload();
      else countChanged();
    }
    logEvent("object", made.object + " made (" + made.class + ")", made.line);
  }

  function onGone(gone) {
    adjustLineCount(gone.line, -1);
    if (gone.line === view.line) {
      if (!view.prefix || gone.object.startsWith(view.prefix)) {
        view.total = Math.max(0, view.total - 1);
      }
      if (rows.has(gone.object) || touchesPage(gone.object)) schedulePageReload();
      else countChanged();
    }
    logEvent("gone", gone.object + " gone", gone.line);
  }

  // The stream opens with the current state, which the reload on opening
  // reads anyway; a later state event is a change.
  function onStateEvent(data) {
    if (!lastState || lastState.state === data.state) return;
    lastState.state = data.state;
    onStateChanged(data.state);
  }

  function logEvent(kind, text, line) {
    counters.events += kind === "stream" ? 0 : 1;
    eventLog.push({ time: new Date(), kind: kind, text: text, line: line });
    if (eventLog.length > kEventsShown) eventLog.shift();
    renderCounters();
    scheduleRender();
  }

  function renderCounters() {
    $("counters").textContent = "Events received: " + formatCount(counters.events) +
        " · changes to objects not on this page: " + formatCount(counters.offPage);
  }

  function scheduleRender() {
    if (renderTimer !== null) return;
    renderTimer = setTimeout(() => {
      renderTimer = null;
      renderEvents();
    }, kRenderDelayMs);
  }

  function clock(time) {
    const pad = (n, w) => String(n).padStart(w, "0");
    return pad(time.getHours(), 2) + ":" + pad(time.getMinutes(), 2) + ":" +
        pad(time.getSeconds(), 2) + "." + pad(time.getMilliseconds(), 3);
  }

  function renderEvents() {
    const list = $("events");
    list.replaceChildren();
    for (let i = eventLog.length - 1; i >= 0; i--) {
      const entry = eventLog[i];
      const li = el("li", "event event-" + entry.kind);
      const time = el("time", "", clock(entry.time));
      time.dateTime = entry.time.toISOString();
      li.append(time, el("span", "kind", entry.kind));
      if (entry.line !== undefined) li.append(el("span", "line", "line " + entry.line));
      li.append(el("span", "text", entry.text));
      list.append(li);
    }
    $("events-empty").hidden = eventLog.length > 0;
  }

  function listen(source, type, handle) {
    source.addEventListener(type, (event) => {
      let data;
      try {
        data = parse(event.data);
      } catch (e) {
        return;
      }
      if (data && typeof data === "object") handle(data);
    });
  }

  // ---- the stream and reconnecting ------------------------------------

  function setStreamStatus(status, text) {
    document.body.dataset.stream = status;
    $("stream-status").textContent = text;
  }

  function showBanner(text) {
    $("banner").textContent = text;
    $("banner").hidden = false;
  }

  function connect() {
    stream.retryTimer = null;
    const source = new EventSource(eventsUrl());
    stream.source = source;
    source.addEventListener("open", () => {
      if (stream.source !== source) return;
      const again = stream.attempt > 0;
      stream.attempt = 0;
      stream.live = true;
      clearInterval(stream.countdown);
      $("banner").hidden = true;
      setStreamStatus("live", "Live");
      if (again) logEvent("stream", "reconnected");
      reloadAll();
    });
    source.addEventListener("error", () => {
      if (stream.source === source) lost();
    });
    listen(source, "value", onValue);
    listen(source, "object", onObject);
    listen(source, "gone", onGone);
    listen(source, "state", onStateEvent);
  }

  // The browser's own retry would try every few seconds for ever, and stop
  // for good on an answer that is not a stream: retry here, backing off.
  function lost() {
    stream.source.close();
    stream.source = null;
    stream.live = false;
    markStale();
    if (stream.attempt === 0) {
      logEvent("stream", "connection to the server lost");
      // What the server still answers is shown, marked as not live.
      reloadAll();
    }
    const delay = kBackoffMs[Math.min(stream.attempt, kBackoffMs.length - 1)];
    stream.attempt++;
    const jittered = Math.round(delay * (0.8 + 0.4 * Math.random()));
    setStreamStatus("reconnecting", "Reconnecting…");
    countdown(Date.now() + jittered);
    stream.retryTimer = setTimeout(connect, jittered);
  }

  function countdown(at) {
    clearInterval(stream.countdown);
    const tell = () => {
      const left = Math.max(0, Math.ceil((at - Date.now()) / 1000));
      showBanner("Connection to the server lost. Reconnecting" +
          (left ? " in " + left + " s" : " now") + " (attempt " + stream.attempt + ")…");
      if (!left) clearInterval(stream.countdown);
    };
    tell();
    stream.countdown = setInterval(tell, 1000);
  }

  // State, lines and the page, in that order, one reload at a time; a reload
  // asked for meanwhile runs once the current one is done.
  let reloading = false;
  let reloadAgain = false;
  async function reloadAll() {
    if (reloading) {
      reloadAgain = true;
      return;
    }
    reloading = true;
    try {
      do {
        reloadAgain = false;
        await loadState();
        await loadLines();
        await loadPage();
      } while (reloadAgain);
    } finally {
      reloading = false;
    }
  }

  // Lines come and go with a change of state, which reloads everything; the
  // poll keeps the figures and the lines' counts current.
  async function poll() {
    await loadState();
    if (!stateFailed && !reloading && (await loadLines())) loadPage();
    setTimeout(poll, kStatePollMs);
  }

  // ---- controls -------------------------------------------------------

  function wireControls() {
    let prefixTimer = null;
    $("prefix").addEventListener("input", () => {
      clearTimeout(prefixTimer);
      prefixTimer = setTimeout(() => {
        view.prefix = $("prefix").value;
        view.offset = 0;
        loadPage();
      }, kPrefixDelayMs);
    });
    $("limit").addEventListener("change", () => {
      view.limit = Number($("limit").value);
      view.offset = Math.floor(view.offset / view.limit) * view.limit;
      loadPage();
    });
    $("controls").addEventListener("submit", (event) => event.preventDefault());
    $("first").addEventListener("click", () => goTo(0));
    $("prev").addEventListener("click", () => goTo(view.offset - view.limit));
    $("next").addEventListener("click", () => goTo(view.offset + view.limit));
    $("last").addEventListener("click", () => goTo(view.total - 1));
  }

  function start() {
    view.limit = Number($("limit").value);
    wireControls();
    renderCounters();
    renderEvents();
    renderPager();
    // The page loads once the stream is open, so that no change falls
    // between what it loaded and what the stream tells.
    connect();
    setTimeout(poll, kStatePollMs);
  }

  start();
})();
