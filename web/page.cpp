/*
 * Holds the whole browser client as one string: styles, markup and script. The script polls the
 * gateway list every 2 s and the selected gateway's detail every second, while an event stream
 * brings inputs, outputs and state as they change. Selecting a gateway releases a held switch,
 * empties the images and traces, and opens a new stream. To switch outputs, hold() posts "arm" and
 * then "kick" on a timer; flip() posts a point only while held is set, and stopHolding() ends the
 * kicks without posting anything.
 */
#include "page.h"

namespace tembrel {

// The raw string ends at the first )PAGE" so the page itself must not contain that sequence.
// Images arrive as hex, two digits a byte, lowest bit first: point 10 is bit 2 of byte 1. Kicks go
// out at a quarter of the lease, so 1000 ms gives one every 250 ms. The first POST fetches the
// session token, which later POSTs send again as X-CSRF-Token. The detail poll fills outputs only
// while that array is empty; afterwards the stream and the answers to flip() keep it current.
// Element ids in the markup must match the names given to $().
const char* const kPage = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tembrel-web</title>
<style>
body{font-family:sans-serif;margin:0;background:#f4f5f7;color:#222}
header{background:#263238;color:#fff;padding:8px 16px;display:flex;gap:16px;align-items:center}
header h1{font-size:18px;margin:0}
main{padding:12px 16px}
section{background:#fff;border-radius:6px;padding:10px 14px;margin-bottom:12px;box-shadow:0 1px 2px #0002}
h2{font-size:15px;margin:4px 0 8px}
table{border-collapse:collapse}td,th{padding:3px 8px;text-align:left;font-size:13px}
tr.sel{background:#e3f2fd}tr.gw{cursor:pointer}
.grid{display:flex;flex-wrap:wrap;gap:4px;max-width:720px}
.lamp{width:34px;height:30px;border-radius:4px;background:#cfd8dc;font-size:10px;display:flex;
 align-items:center;justify-content:center;user-select:none}
.lamp.on{background:#43a047;color:#fff}
.out .lamp.on{background:#fb8c00}
.lamp.sw{outline:2px solid #1565c0;cursor:pointer}
.lamp.sw.dead{outline-color:#90a4ae;cursor:not-allowed}
.bits span{display:inline-block;padding:2px 6px;margin:2px;border-radius:3px;background:#cfd8dc;font-size:12px}
.bits span.on{background:#1565c0;color:#fff}
.ok{color:#2e7d32}.bad{color:#c62828}
#dms{padding:10px 18px;font-size:15px;border-radius:6px;border:2px solid #c62828;background:#fff;cursor:pointer;touch-action:none}
#dms.held{background:#c62828;color:#fff}
canvas{background:#111;border-radius:4px;max-width:100%}
#counters td:nth-child(2){text-align:right;font-family:monospace}
small{color:#666}
</style></head><body>
<header><h1>tembrel-web</h1><span id="login"></span></header>
<main>
<section><h2>Gateways</h2><table id="gateways"><thead><tr><th>name</th><th>address</th><th>availability</th><th>state</th><th>scan</th></tr></thead><tbody></tbody></table></section>
<div id="detail" hidden>
<section><h2 id="title"></h2>
<div class="bits" id="bits"></div>
<p>Fail-safe: <span id="safety"></span></p>
<p><button id="dms" title="Hold to switch outputs: releasing, closing the tab or losing the network lets the lease lapse">Hold to switch outputs</button>
<button id="clear">Clear safe state</button> <small id="msg"></small></p>
</section>
<section><h2>Inputs</h2><div class="grid" id="inputs"></div></section>
<section class="out"><h2>Outputs</h2><div class="grid" id="outputs"></div></section>
<section><h2>Timeline <select id="window"><option value="60000">60 s</option><option value="30000">30 s</option><option value="10000">10 s</option><option value="5000">5 s</option></select> <small>click an input lamp to add or remove it</small></h2><canvas id="timeline" width="720" height="40"></canvas></section>
<section><h2>Link health</h2><table id="counters"></table></section>
</div>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let gateways = [], current = null, detail = null, source = null, token = null;
let inputs = [], outputs = [], writable = new Set(), held = false, kickTimer = null;
const traces = new Map();  // point -> [[time ms, value], ...]
const KEEP = 60000;  // the timeline keeps 60 s and shows the chosen part of it

function bit(bytes, n) { return (bytes[n >> 3] >> (n & 7)) & 1; }
function fromHex(h) { const b = []; for (let i = 0; i + 1 < h.length; i += 2) b.push(parseInt(h.substr(i, 2), 16)); return b; }
function el(tag, cls, text) { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; }

async function api(path, opts) {
  const r = await fetch("/api/" + path, Object.assign({credentials: "same-origin", cache: "no-store"}, opts || {}));
  let body = {}; try { body = await r.json(); } catch (e) {}
  if (!r.ok) throw new Error(r.status + " " + (body.error || r.statusText));
  return body;
}
async function post(action, body) {
  if (!token) await login();
  return api("gateways/" + encodeURIComponent(current) + "/" + action, {method: "POST",
    headers: {"Content-Type": "application/json", "X-CSRF-Token": token}, body: body ? JSON.stringify(body) : ""});
}
async function login() {
  const s = await api("session");
  token = s.token; $("login").textContent = "logged in as " + s.user;
}
function say(text, bad) { $("msg").textContent = text; $("msg").className = bad ? "bad" : ""; }

async function loadGateways() {
  try { gateways = await api("gateways"); } catch (e) { return; }
  const tb = $("gateways").tBodies[0]; tb.textContent = "";
  for (const g of gateways) {
    const tr = el("tr", "gw" + (g.name === current ? " sel" : ""));
    tr.dataset.name = g.name;
    tr.append(el("td", "", g.name), el("td", "", g.address),
      el("td", g.available ? "ok" : "bad", g.available ? "online" : "offline"),
      el("td", "", g.state.bits.join(" ") || "0"), el("td", "bad", g.scan_error || g.error || ""));
    tr.onclick = () => select(g.name);
    tb.append(tr);
  }
  if (!current && gateways.length) select(gateways[0].name);
}

async function loadDetail() {
  if (!current) return;
  try { detail = await api("gateways/" + encodeURIComponent(current)); } catch (e) { return; }
  const s = detail.safety;
  $("safety").textContent = !s ? "unknown" : (s.tripped ? "SAFE STATE (" + s.reason + ")" : s.armed ? "armed, " + s.remaining_ms + " ms left" : "not armed") + (s ? ", trips " + s.trips : "");
  $("safety").className = s && s.tripped ? "bad" : "ok";
  const t = $("counters"); t.textContent = "";
  for (const [k, v] of Object.entries(detail.counters || {})) { const tr = el("tr"); tr.append(el("td", "", k), el("td", "", String(v))); t.append(tr); }
  if (outputs.length === 0 && detail.outputs) { outputs = fromHex(detail.outputs.image); drawOutputs(); }
  if (detail.state_names) drawBits(detail.state);
}

function drawBits(state) {
  const b = $("bits"); b.textContent = "";
  for (const n of (detail && detail.state_names) || []) b.append(el("span", state.value & n.value ? "on" : "", n.name));
}

function drawInputs() {
  const g = $("inputs"); const n = inputs.length * 8;
  if (g.children.length !== n) { g.textContent = ""; for (let i = 0; i < n; i++) { const l = el("div", "lamp", String(i)); l.id = "in" + i; l.onclick = () => toggleTrace(i); g.append(l); } }
  for (let i = 0; i < n; i++) g.children[i].classList.toggle("on", bit(inputs, i) === 1);
}
function drawOutputs() {
  const g = $("outputs"); const n = outputs.length * 8;
  if (g.children.length !== n) { g.textContent = ""; for (let i = 0; i < n; i++) { const l = el("div", "lamp", String(i)); l.id = "out" + i; if (writable.has(i)) { l.classList.add("sw"); l.onclick = () => flip(i); } g.append(l); } }
  for (let i = 0; i < n; i++) { g.children[i].classList.toggle("on", bit(outputs, i) === 1); g.children[i].classList.toggle("dead", !held); }
}

async function flip(point) {
  if (!held) { say("hold the switch first", true); return; }
  const want = bit(outputs, point) ? 0 : 1;
  try { const r = await post("outputs", {[point]: want}); outputs = fromHex(r.outputs.image); drawOutputs(); say("point " + point + " = " + want); }
  catch (e) { say(e.message, true); }
}

function toggleTrace(point) {
  if (traces.has(point)) traces.delete(point); else traces.set(point, [[Date.now(), bit(inputs, point)]]);
  $("timeline").height = 20 + 30 * traces.size;
}
function record(image, timeMs) {
  for (const [p, t] of traces) { const v = bit(image, p); if (t[t.length - 1][1] !== v) t.push([timeMs, v]); }
}
function drawTimeline() {
  const c = $("timeline"), x = c.getContext("2d"), now = Date.now(), w = c.width, WINDOW = Number($("window").value);
  x.fillStyle = "#111"; x.fillRect(0, 0, w, c.height);
  let row = 0;
  for (const [p, t] of traces) {
    while (t.length > 1 && t[1][0] < now - KEEP) t.shift();
    const top = 10 + row * 30, high = top + 4, low = top + 22;
    x.fillStyle = "#888"; x.font = "10px sans-serif"; x.fillText(String(p), 2, top + 16);
    x.strokeStyle = "#4caf50"; x.lineWidth = 2; x.beginPath();
    const px = (ms) => 24 + Math.max(0, (ms - (now - WINDOW))) * (w - 26) / WINDOW;
    let y = t[0][1] ? high : low; x.moveTo(px(t[0][0]), y);
    for (let i = 1; i < t.length; i++) { x.lineTo(px(t[i][0]), y); y = t[i][1] ? high : low; x.lineTo(px(t[i][0]), y); }
    x.lineTo(px(now), y); x.stroke(); row++;
  }
  requestAnimationFrame(drawTimeline);
}

function select(name) {
  if (held) release();
  current = name; inputs = []; outputs = []; traces.clear();
  const g = gateways.find((g) => g.name === name);
  writable = new Set(g ? g.writable : []);
  $("detail").hidden = false; $("title").textContent = name + (g ? " (" + g.address + ")" : "");
  for (const tr of $("gateways").tBodies[0].rows) tr.classList.toggle("sel", tr.dataset.name === name);
  $("inputs").textContent = ""; $("outputs").textContent = "";
  listen(name);
  loadDetail();
}

// The gateway's event stream. The browser reconnects a stream that ended by
// itself, but not one refused (503 when the server has too many): that one
// is tried again here.
function listen(name) {
  if (source) source.close();
  let lost = false;  // tembrel went away: say so when it is back
  source = new EventSource("/api/gateways/" + encodeURIComponent(name) + "/events");
  const mine = source;
  source.onerror = () => {
    if (mine.readyState !== EventSource.CLOSED) return;
    say("no live updates (the server refused the stream); trying again", true);
    setTimeout(() => { if (current === name && source === mine) listen(name); }, 5000);
  };
  source.addEventListener("inputs", (e) => { const d = JSON.parse(e.data); inputs = fromHex(d.image); record(inputs, d.time_ns ? d.time_ns / 1e6 : Date.now()); drawInputs(); });
  source.addEventListener("state", (e) => { const d = JSON.parse(e.data); if (detail) drawBits(d.state); });
  source.addEventListener("outputs", (e) => { outputs = fromHex(JSON.parse(e.data).image); drawOutputs(); });
  source.addEventListener("safe_state", (e) => { const d = JSON.parse(e.data); if (d.tripped) { stopHolding(); say("safe state: " + d.reason, true); } loadDetail(); });
  source.addEventListener("scan_failed", (e) => { say("scan failed: " + JSON.parse(e.data).description, true); });
  source.addEventListener("scan_restored", () => say("scan restored"));
  source.addEventListener("open", (e) => { const d = JSON.parse(e.data); if (d.open) { if (lost) say("reopened"); lost = false; loadDetail(); } else { lost = true; stopHolding(); say("closed: " + d.reason, true); } });
}

function stopHolding() { held = false; clearInterval(kickTimer); kickTimer = null; $("dms").classList.remove("held"); drawOutputs(); }
async function hold() {
  if (held || !current) return;
  try {
    await post("arm");
    held = true; $("dms").classList.add("held"); drawOutputs(); say("armed: outputs live while held");
    const g = gateways.find((g) => g.name === current);
    kickTimer = setInterval(() => post("kick").catch((e) => { stopHolding(); say(e.message, true); }), Math.max(20, (g ? g.lease_ms : 1000) / 4));
  } catch (e) { say(e.message, true); }
}
function release() { if (!held) return; stopHolding(); post("disarm").then(() => say("released")).catch((e) => say(e.message, true)); }
// A latch: holding means this page keeps the lease alive; a closed tab, a
// lost network or a sleeping laptop stops the kicks and the outputs go safe.
$("dms").onclick = () => { if (held) release(); else hold(); };
$("clear").onclick = () => post("clear").then(() => { say("cleared"); loadDetail(); }).catch((e) => say(e.message, true));
// A hidden page stops kicking: the lease lapses and the outputs go safe.
document.addEventListener("visibilitychange", () => { if (document.hidden && held) { stopHolding(); say("page hidden: the lease lapses", true); } });

loadGateways(); setInterval(loadGateways, 2000); setInterval(loadDetail, 1000); requestAnimationFrame(drawTimeline);
</script></body></html>
)PAGE";

}  // namespace tembrel
