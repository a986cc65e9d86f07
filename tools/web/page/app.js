// The page of `zorvik web`. The server aggregates (per-id table, bus series) and sends the newest
// state at most a few times a second; this page only draws it, keeping its own work bounded: the
// trace holds at most TRACE_ROWS lines, the charts at most SERIES_POINTS points.
"use strict";
(function () {
  const TRACE_ROWS = 400;
  const SERIES_POINTS = 1200;
  const token = new URLSearchParams(location.search).get("t") || "";
  const $ = (id) => document.getElementById(id);
  const stats = { updates: 0, samples: 0, results: [], errors: [], lastUpdate: 0 };
  window.zorvik = stats; // read by the browser test

  let ws = null;
  let info = {};
  let paused = false;
  let filter = null;
  let nextRef = 1;
  const pendingText = new Map();

  // ---- charts -------------------------------------------------------------------------------
  const series = { t: [], load: [], fps: [], tx: [], rx: [] };
  function chartWidth(el) { return Math.max(300, el.parentElement.clientWidth - 30); }
  const loadChart = new uPlot({
    width: chartWidth($("loadChart")), height: 160, title: "Bus load and frame rate",
    scales: { x: { time: true }, "%": { range: [0, 100] }, fps: {} },
    series: [{}, { label: "load %", scale: "%", stroke: "#1f77b4", width: 1.5 },
             { label: "frames/s", scale: "fps", stroke: "#ff7f0e", width: 1 }],
    axes: [{}, { scale: "%", label: "%" }, { scale: "fps", side: 1, grid: { show: false } }],
  }, [[], [], []], $("loadChart"));
  const errChart = new uPlot({
    width: chartWidth($("errChart")), height: 130, title: "Error counters",
    scales: { x: { time: true }, n: { range: [0, 256] } },
    series: [{}, { label: "TX", scale: "n", stroke: "#d62728" }, { label: "RX", scale: "n", stroke: "#9467bd" }],
    axes: [{}, { scale: "n" }],
  }, [[], [], []], $("errChart"));
  window.addEventListener("resize", () => {
    loadChart.setSize({ width: chartWidth($("loadChart")), height: 160 });
    errChart.setSize({ width: chartWidth($("errChart")), height: 130 });
  });
  function addSample(s) {
    series.t.push(s.t); series.load.push(s.load); series.fps.push(s.fps); series.tx.push(s.tx); series.rx.push(s.rx);
    for (const k in series) if (series[k].length > SERIES_POINTS) series[k].splice(0, series[k].length - SERIES_POINTS);
    stats.samples++;
  }
  function drawCharts() {
    // Host seconds since the server started, shown as a clock from now backwards.
    const base = Date.now() / 1000 - (series.t.length ? series.t[series.t.length - 1] : 0);
    const t = series.t.map((x) => x + base);
    loadChart.setData([t, series.load, series.fps]);
    errChart.setData([t, series.tx, series.rx]);
  }

  // ---- filter: "123", "100-1FF", "123:7F0" (id:mask), or any other text matched in the line ------
  function parseFilter(text) {
    const parts = text.trim().split(/[\s,]+/).filter((p) => p);
    if (!parts.length) return null;
    const tests = parts.map((p) => {
      let m;
      if ((m = /^([0-9a-f]{1,8})$/i.exec(p))) { const v = parseInt(m[1], 16); return (f) => f[1] === v; }
      if ((m = /^([0-9a-f]{1,8})-([0-9a-f]{1,8})$/i.exec(p))) {
        const a = parseInt(m[1], 16), b = parseInt(m[2], 16); return (f) => f[1] >= a && f[1] <= b;
      }
      if ((m = /^([0-9a-f]{1,8}):([0-9a-f]{1,8})$/i.exec(p))) {
        const v = parseInt(m[1], 16), k = parseInt(m[2], 16); return (f) => ((f[1] & k) >>> 0) === ((v & k) >>> 0);
      }
      const low = p.toLowerCase(); return (f) => f[3].toLowerCase().includes(low);
    });
    return (f) => tests.some((t) => t(f));
  }
  $("filter").addEventListener("input", (e) => { filter = parseFilter(e.target.value); });
  $("pause").addEventListener("click", () => {
    paused = !paused; $("pause").textContent = paused ? "Resume" : "Pause";
  });

  // ---- views --------------------------------------------------------------------------------
  const hex = (v, ext) => v.toString(16).toUpperCase().padStart(ext ? 8 : 3, "0");
  function drawTrace(frames) {
    if (paused || !frames.length) return;
    const box = $("trace");
    const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    const shown = filter ? frames.filter(filter) : frames;
    const start = Math.max(0, shown.length - TRACE_ROWS);
    const frag = document.createDocumentFragment();
    for (let i = start; i < shown.length; i++) {
      const div = document.createElement("div");
      div.textContent = "(" + shown[i][0] + ") " + shown[i][3];
      frag.appendChild(div);
    }
    box.appendChild(frag);
    while (box.childElementCount > TRACE_ROWS) box.firstElementChild.remove();
    if (atBottom) box.scrollTop = box.scrollHeight;
  }
  const rows = new Map();
  function drawTable(ids) {
    const body = document.querySelector("#ids tbody");
    const seen = new Set();
    ids.forEach((r, i) => {
      const key = (r.ext ? "x" : "s") + r.id;
      seen.add(key);
      let tr = rows.get(key);
      if (!tr) {
        tr = document.createElement("tr");
        tr.dataset.id = hex(r.id, r.ext);
        for (let c = 0; c < 6; c++) tr.appendChild(document.createElement("td"));
        tr.cells[3].className = tr.cells[4].className = "num";
        tr.cells[0].textContent = hex(r.id, r.ext);
        const m = byKey.get(key);
        tr.cells[5].textContent = m ? m.name : "";
        tr.addEventListener("click", () => { const k = byKey.get(key); if (k) selectMessage(k.name); });
        rows.set(key, tr);
      }
      if (body.children[i] !== tr) body.insertBefore(tr, body.children[i] || null);
      tr.cells[1].textContent = (r.flags & 2) ? "R" + r.len : String(r.len);
      const changed = new Set(r.changed);
      let html = "";
      for (let b = 0; b * 2 < r.data.length; b++) {
        const byte = r.data.substr(b * 2, 2);
        html += (b ? " " : "") + (changed.has(b) ? '<b class="chg">' + byte + "</b>" : byte);
      }
      tr.cells[2].innerHTML = html; // hex digits only, made here
      tr.cells[3].textContent = r.periodMs > 0 ? r.periodMs.toFixed(1) + " ms" : "–";
      tr.cells[4].textContent = String(r.count);
    });
    for (const [key, tr] of rows) if (!seen.has(key)) { tr.remove(); rows.delete(key); }
  }
  function drawBus(b, sample) {
    $("banner").hidden = b.connected;
    if (sample) {
      $("load").textContent = sample.load.toFixed(1) + " %";
      $("fps").textContent = Math.round(sample.fps).toString();
    }
    $("state").textContent = b.state || "–";
    $("lastError").textContent = b.lastError || "–";
    $("txErr").textContent = b.txErrors !== undefined ? b.txErrors : "–";
    $("rxErr").textContent = b.rxErrors !== undefined ? b.rxErrors : "–";
    $("overflow").textContent = b.rxOverflow;
    $("frames").textContent = b.frames;
  }
  function drawRecording() {
    const on = !!info.recording;
    $("recordBtn").textContent = on ? "Stop recording" : "Start recording";
    $("recordState").textContent = on ? "recording to " + info.recording : "not recording";
  }
  function listRecordings() {
    fetch("recordings?t=" + encodeURIComponent(token), { cache: "no-store" })
      .then((r) => r.json())
      .then((j) => {
        $("recordFolder").textContent = j.folder || "–";
        const list = $("recordings");
        list.textContent = "";
        for (const r of j.recordings) {
          const li = document.createElement("li");
          const a = document.createElement("a");
          a.href = "recordings/" + encodeURIComponent(r.name) + "?t=" + encodeURIComponent(token);
          a.textContent = r.name;
          a.download = r.name;
          li.appendChild(a);
          li.appendChild(document.createTextNode(" " + r.bytes + " bytes"));
          list.appendChild(li);
        }
      })
      .catch(() => {});
  }
  function drawInfo() {
    drawRecording();
    if (info.log) {
      $("link").textContent = "log " + info.log + (info.logDone ? " (all " + info.logFrames + " frames shown" +
        (info.logSkippedLines ? ", " + info.logSkippedLines + " lines skipped: " + info.firstSkipped : "") + ")" : " (playing)");
    }
    $("identity").textContent = info.identity || "–";
    $("nominal").textContent = info.nominal || "–";
    $("data").textContent = info.data || "classic CAN";
    $("terminator").textContent = info.terminator === undefined ? "–" : info.terminator ? "on" : "off";
  }
  function setControl(mine, elsewhere) {
    $("control").textContent = mine ? "you hold control" : elsewhere ? "watching: another tab holds control" : "watching";
    $("take").hidden = mine || elsewhere;
    $("release").hidden = !mine;
    for (const id of ["sendBtn", "periodicBtn", "stopBtn", "termToggle", "recordBtn", "sigSendBtn", "sigPeriodicBtn"]) $(id).disabled = !mine || !!info.log;
  }
  function result(text, ok) {
    const li = document.createElement("li");
    li.className = ok ? "ok" : "bad";
    li.textContent = text;
    const list = $("results");
    list.appendChild(li);
    while (list.childElementCount > 50) list.firstElementChild.remove();
    list.scrollTop = list.scrollHeight;
  }

  // ---- signals: the databases, the selected message's values, the plots ------------------------
  // The server decodes; the page keeps at most PLOT_POINTS samples per plot.
  const PLOT_POINTS = 2000;
  const MAX_PLOTS = 8;
  const MAX_DBC_BYTES = 4 * 1024 * 1024;
  let sharedDbs = [];
  let ownDb = null;
  const byKey = new Map();  // "s291" / "x419360000" -> message
  const byName = new Map();
  let plotted = [];          // "Message.Signal"
  let plotRef = -1;          // the plot request the server's samples answer
  const plots = new Map();   // name -> { chart, t, v }
  let following = true;
  let dbcRef = -1;
  stats.plotPoints = {};
  stats.decoded = {};
  stats.databases = [];
  const keyOf = (id, ext) => (ext ? "x" : "s") + id;
  function rebuildDatabases() {
    byKey.clear(); byName.clear();
    for (const db of [ownDb, ...sharedDbs]) {
      if (!db) continue;
      for (const m of db.messages) {
        if (!byKey.has(keyOf(m.id, m.ext))) byKey.set(keyOf(m.id, m.ext), m);
        if (!byName.has(m.name)) byName.set(m.name, m);
      }
    }
    const names = [...byName.keys()].sort();
    for (const sel of [$("sigMessage"), $("sendMessage")]) {
      const keep = sel.value;
      sel.textContent = "";
      if (sel.id === "sigMessage") sel.appendChild(new Option("– message –", ""));
      for (const n of names) sel.appendChild(new Option(n + " (" + hex(byName.get(n).id, byName.get(n).ext) + ")", n));
      if (byName.has(keep)) sel.value = keep;
    }
    const dbs = [ownDb, ...sharedDbs].filter((d) => d);
    stats.databases = dbs.map((d) => ({ name: d.name, source: d.source, messages: d.messages.length, warnings: d.warnings.length }));
    $("dbcState").textContent = dbs.length ? "(" + dbs.map((d) => d.name + ": " + d.messages.length + " messages").join(", ") + ")"
                                           : "no database: start with --dbc FILE or drop a DBC file here";
    $("sigSendForm").hidden = !names.length;
    for (const [key, tr] of rows) { const m = byKey.get(key); tr.cells[5].textContent = m ? m.name : ""; }
    drawSignalRows();
    drawSendFields();
    if (plotted.some((p) => !byName.has(p.split(".")[0]))) setPlots([]);
  }
  function dbcNote(text, cls) {
    const li = document.createElement("li");
    li.className = cls; li.textContent = text;
    $("dbcNotes").appendChild(li);
    while ($("dbcNotes").childElementCount > 40) $("dbcNotes").firstElementChild.remove();
  }
  function loadDatabaseFile(file) {
    if (!file) return;
    if (file.size > MAX_DBC_BYTES) { dbcNote(file.name + ": " + file.size + " bytes, at most " + MAX_DBC_BYTES, "bad"); return; }
    file.text().then((text) => {
      $("dbcNotes").textContent = "";
      dbcNote("loading " + file.name + "…", "");
      dbcRef = request({ kind: "database", name: file.name, text });
    });
  }
  $("dbcFile").addEventListener("change", (e) => { loadDatabaseFile(e.target.files[0]); e.target.value = ""; });
  document.addEventListener("dragover", (e) => { e.preventDefault(); document.body.classList.add("dropping"); });
  document.addEventListener("dragleave", (e) => { if (!e.relatedTarget) document.body.classList.remove("dropping"); });
  document.addEventListener("drop", (e) => {
    e.preventDefault(); document.body.classList.remove("dropping");
    if (e.dataTransfer && e.dataTransfer.files.length) loadDatabaseFile(e.dataTransfer.files[0]);
  });
  function selectMessage(name) {
    const m = byName.get(name);
    $("sigMessage").value = m ? name : "";
    drawSignalRows();
    if (m) request({ kind: "select", id: m.id, extended: m.ext });
  }
  $("sigMessage").addEventListener("change", (e) => selectMessage(e.target.value));
  function drawSignalRows() {
    const body = document.querySelector("#sigValues tbody");
    body.textContent = "";
    const m = byName.get($("sigMessage").value);
    if (!m) return;
    for (const s of m.signals) {
      const tr = document.createElement("tr");
      tr.dataset.signal = s.name;
      for (let c = 0; c < 5; c++) tr.appendChild(document.createElement("td"));
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = plotted.includes(m.name + "." + s.name);
      box.addEventListener("change", () => {
        const full = m.name + "." + s.name;
        const next = plotted.filter((p) => p !== full);
        if (box.checked) next.push(full);
        if (next.length > MAX_PLOTS) { box.checked = false; $("plotNote").textContent = "at most " + MAX_PLOTS + " plots"; return; }
        setPlots(next);
      });
      tr.cells[0].appendChild(box);
      tr.cells[1].textContent = s.name;
      tr.cells[2].className = "num";
      tr.cells[2].textContent = "–";
      tr.cells[3].textContent = s.unit;
      body.appendChild(tr);
    }
  }
  function drawDecoded(sel) {
    $("sigNote").textContent = sel.note || (sel.values ? "" : "not received yet");
    if (!sel.values) return;
    stats.decoded = {};
    const body = document.querySelector("#sigValues tbody");
    const shown = new Map(sel.values.map((v) => [v[0], v]));
    for (const tr of body.rows) {
      const v = shown.get(tr.dataset.signal);
      tr.cells[2].textContent = v ? String(+v[1].toPrecision(10)) : "–";
      tr.cells[4].textContent = v ? v[3] : "";
      if (v) stats.decoded[v[0]] = v[1];
    }
  }
  function setPlots(next) {
    plotted = next;
    plotRef = request({ kind: "plot", signals: plotted });
    for (const [, p] of plots) p.chart.destroy();
    plots.clear();
    $("plots").textContent = "";
    stats.plotPoints = {};
    for (const name of plotted) {
      const div = document.createElement("div");
      div.className = "chart";
      $("plots").appendChild(div);
      const sig = (byName.get(name.split(".")[0]) || { signals: [] }).signals.find((s) => s.name === name.split(".")[1]);
      const chart = new uPlot({
        width: chartWidth($("plots")), height: 140, title: name + (sig && sig.unit ? " [" + sig.unit + "]" : ""),
        scales: { x: { time: true } },
        cursor: { sync: { key: "signals" } },
        series: [{}, { label: name.split(".")[1], stroke: "#2ca02c", width: 1.5, points: { show: false } }],
        hooks: { setSelect: [() => { following = false; $("follow").hidden = false; }] },
      }, [[], []], div);
      plots.set(name, { chart, t: [], v: [] });
    }
    $("plotNote").textContent = plotted.length ? "drag to zoom; the plots follow the newest samples until you do" : "";
  }
  $("follow").addEventListener("click", () => { following = true; $("follow").hidden = true; drawPlots(true); });
  function takePlots(sig) {
    if (sig.plotRef !== plotRef) return; // samples of a previous choice
    for (const p of sig.plots) {
      const mine = plots.get(p.name);
      if (!mine) continue;
      for (let i = 0; i < p.t.length; i++) { mine.t.push(p.t[i]); mine.v.push(p.v[i]); }
      if (mine.t.length > PLOT_POINTS) { mine.t.splice(0, mine.t.length - PLOT_POINTS); mine.v.splice(0, mine.v.length - PLOT_POINTS); }
      stats.plotPoints[p.name] = mine.t.length;
    }
    drawPlots(following);
  }
  function drawPlots(reset) {
    for (const [, p] of plots) p.chart.setData([p.t, p.v], reset);
  }
  function drawSendFields() {
    const box = $("sendFields");
    box.textContent = "";
    const m = byName.get($("sendMessage").value);
    if (!m) return;
    for (const s of m.signals) {
      const label = document.createElement("label");
      label.textContent = s.name;
      const input = document.createElement("input");
      input.dataset.signal = s.name;
      input.spellcheck = false;
      input.placeholder = s.values.length ? s.values.slice(0, 4).map((v) => v[1]).join(" | ") : (s.min !== s.max ? s.min + " … " + s.max : "0");
      const unit = document.createElement("small");
      unit.textContent = s.unit;
      box.append(label, input, unit);
    }
  }
  $("sendMessage").addEventListener("change", drawSendFields);
  function signalValues() {
    const values = {};
    for (const input of $("sendFields").querySelectorAll("input")) {
      const t = input.value.trim();
      if (!t) continue;
      values[input.dataset.signal] = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t) ? Number(t) : t;
    }
    return values;
  }
  function sendSignals(periodMs) {
    const message = $("sendMessage").value;
    const obj = { kind: "sendSignals", message, values: signalValues() };
    if (periodMs) obj.periodMs = periodMs;
    const ref = request(obj);
    if (ref >= 0) pendingText.set(ref, message);
  }
  $("sigSendForm").addEventListener("submit", (e) => { e.preventDefault(); sendSignals(0); });
  $("sigPeriodicBtn").addEventListener("click", () => sendSignals(Number($("periodMs").value)));

  // ---- the connection -----------------------------------------------------------------------
  function request(obj) {
    if (!ws || ws.readyState !== WebSocket.OPEN) { result("not connected to the server", false); return -1; }
    obj.ref = nextRef++;
    ws.send(JSON.stringify(obj));
    return obj.ref;
  }
  $("sendForm").addEventListener("submit", (e) => {
    e.preventDefault();
    const text = $("sendText").value.trim();
    const ref = request({ kind: "send", text });
    if (ref >= 0) pendingText.set(ref, text);
  });
  $("periodicBtn").addEventListener("click", () => {
    const text = $("sendText").value.trim();
    const ref = request({ kind: "periodic", text, periodMs: Number($("periodMs").value) });
    if (ref >= 0) pendingText.set(ref, text);
  });
  $("stopBtn").addEventListener("click", () => request({ kind: "stop" }));
  $("recordBtn").addEventListener("click", () => request({ kind: "record", on: !info.recording }));
  $("termToggle").addEventListener("click", () => request({ kind: "terminator", on: !info.terminator }));
  $("take").addEventListener("click", () => request({ kind: "control", take: true }));
  $("release").addEventListener("click", () => request({ kind: "control", take: false }));

  function onMessage(m) {
    switch (m.kind) {
      case "hello":
        info = m.info || {};
        drawInfo();
        setControl(m.control, false);
        listRecordings();
        sharedDbs = m.databases || [];
        rebuildDatabases();
        if ($("sigMessage").value) selectMessage($("sigMessage").value);
        if (plotted.length) setPlots(plotted);
        series.t.length = series.load.length = series.fps.length = series.tx.length = series.rx.length = 0;
        (m.series || []).forEach(addSample);
        drawCharts();
        break;
      case "update":
        stats.updates++;
        stats.lastUpdate = Date.now();
        if (m.info) { info = m.info; drawInfo(); }
        if (m.sample) { addSample(m.sample); drawCharts(); }
        drawBus(m.bus, m.sample);
        drawTable(m.ids.rows);
        $("idsTotal").textContent = m.ids.total > m.ids.rows.length ? "(first " + m.ids.rows.length + " of " + m.ids.total + ")" : "(" + m.ids.total + ")";
        drawTrace(m.frames);
        if (m.signals) {
          if (m.signals.selected) drawDecoded(m.signals.selected);
          takePlots(m.signals);
        }
        $("skipped").textContent = m.skipped ? "(" + m.skipped + " frames not shown: more than the page can keep up with)" : "";
        break;
      case "info":
        info = m.info || {};
        drawInfo();
        break;
      case "control":
        setControl(m.control, m.heldElsewhere);
        break;
      case "result": {
        const text = pendingText.get(m.ref) || "";
        pendingText.delete(m.ref);
        const line = (text ? text + ": " : "") + m.status + (m.detail ? " (" + m.detail + ")" : "");
        stats.results.push({ ref: m.ref, ok: m.ok, status: m.status });
        result(line, m.ok);
        if (m.status === "recording" || m.status === "stopped" || m.status === "recording failed") listRecordings();
        break;
      }
      case "note":
        result(m.message, true);
        break;
      case "database":
        ownDb = m;
        $("dbcNotes").textContent = "";
        dbcNote("loaded " + m.name + ": " + m.messages.length + " messages" + (m.warnings.length ? ", " + m.warnings.length + " warnings" : ""), "");
        for (const w of m.warnings.slice(0, 30)) dbcNote(w, "warn");
        rebuildDatabases();
        break;
      case "encoded":
        pendingText.set(m.ref, m.message + " " + m.text);
        for (const w of m.warnings) result(m.message + ": " + w, true);
        break;
      case "error":
        stats.errors.push(m.message);
        if (m.ref !== undefined) pendingText.delete(m.ref);
        if (m.ref !== undefined && m.ref === dbcRef) { $("dbcNotes").textContent = ""; dbcNote(m.message, "bad"); stats.dbcError = m.message; }
        result(m.message, false);
        break;
    }
  }
  function connect() {
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws?t=" + encodeURIComponent(token);
    ws = new WebSocket(url);
    ws.onopen = () => { $("link").textContent = "connected"; };
    ws.onmessage = (e) => { try { onMessage(JSON.parse(e.data)); } catch (err) { console.error(err); } };
    ws.onclose = () => {
      $("link").textContent = "server gone: retrying";
      setControl(false, false);
      setTimeout(connect, 1000);
    };
  }
  setControl(false, false);
  connect();
})();
