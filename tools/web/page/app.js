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
    for (const id of ["sendBtn", "periodicBtn", "stopBtn", "termToggle", "recordBtn"]) $(id).disabled = !mine || !!info.log;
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
      case "error":
        stats.errors.push(m.message);
        if (m.ref !== undefined) pendingText.delete(m.ref);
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
