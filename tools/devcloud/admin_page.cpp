#include "tools/devcloud/admin_page.hpp"

namespace zavel::devcloud {

namespace {

// Everything that came from a device is put on the page as text, never as markup.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zavel Family — local cloud</title>
<style>
  body { font: 14px system-ui, sans-serif; margin: 1.5em; max-width: 70em; color: #222; }
  h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
  table { border-collapse: collapse; width: 100%; } td, th { text-align: left; padding: .25em .5em; border-bottom: 1px solid #eee; vertical-align: top; }
  .card { border: 1px solid #ccc; border-radius: 8px; padding: .8em 1em; margin: .8em 0; }
  .card.highlight { border-color: #1a7f37; box-shadow: 0 0 0 2px #1a7f3740; }
  .muted { color: #777; } .error { color: #b00020; } .removed { opacity: .55; }
  textarea { width: 100%; min-height: 12em; font: 12px ui-monospace, monospace; }
  input[type=number] { width: 5em; } button { margin: .2em .3em .2em 0; }
</style>
</head>
<body>
<h1>Zavel Family — local cloud</h1>
<p class="muted">Parent side of the local reference cloud. <span id="clock"></span></p>
<p id="message" class="error"></p>

<h2>Pending enrollments</h2>
<div id="enrollments"></div>

<h2>Devices</h2>
<div id="devices"></div>

<h2>Time requests</h2>
<table><thead><tr><th>Child</th><th>Minutes</th><th>Time zone</th><th>Asked</th><th>State</th><th></th></tr></thead>
<tbody id="requests"></tbody></table>

<h2>Bypass events</h2>
<table><thead><tr><th>Child</th><th>Reason</th><th>Observed</th><th>Event</th></tr></thead>
<tbody id="events"></tbody></table>

<h2>Status reports</h2>
<table><thead><tr><th>Child</th><th>Received</th><th>State</th><th>Policy version</th><th>Minutes today</th><th>Error</th></tr></thead>
<tbody id="reports"></tbody></table>

<script>
"use strict";
const wanted = new URLSearchParams(location.search).get("enrollment");
const drafts = {};  // deviceId -> policy text being edited

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}
function when(ms) { return ms ? new Date(ms).toLocaleString() : "—"; }
function say(text) { document.getElementById("message").textContent = text || ""; }

async function call(path, body) {
  const response = await fetch("/admin/api/" + path, {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body || {})});
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) { say(path + ": " + (answer.error || response.status)); return null; }
  say("");
  await refresh();
  return answer;
}

function enrollmentCard(e) {
  const name = el("input", {type: "text", placeholder: "Child's name"});
  return el("div", {class: "card" + (e.enrollmentId === wanted ? " highlight" : "")},
    el("div", null, el("strong", null, e.hostname), " ", el("span", {class: "muted"}, e.osVersion + " · app " + e.appVersion)),
    el("div", {class: "muted"}, "Enrollment " + e.enrollmentId + " · expires " + when(e.expiresAt)),
    el("form", {onsubmit: (event) => { event.preventDefault(); call("enrollments/" + e.enrollmentId + "/claim", {childName: name.value.trim()}); }},
      name, " ", el("button", {type: "submit"}, "Claim for this child")));
}

function deviceCard(d) {
  const policy = el("textarea", {spellcheck: "false", oninput: () => { drafts[d.deviceId] = policy.value; }});
  policy.value = drafts[d.deviceId] ?? JSON.stringify(d.policy, null, 2);
  const minutes = el("input", {type: "number", min: "1", max: "1440", value: "30"});
  const status = d.lastStatus;
  return el("div", {class: "card" + (d.removed ? " removed" : "")},
    el("div", null, el("strong", null, d.childName), " · ", d.hostname, " ", el("span", {class: "muted"}, d.osVersion)),
    el("div", {class: "muted"}, "Device " + d.deviceId + (d.removed ? " · REMOVED (answers 410)" : "") + " · last seen " + when(d.lastSeen)),
    el("div", null, "Policy version " + d.policy.version +
      (status ? " · device applies " + status.appliedPolicyVersion + ", state " + status.state + ", " + status.usedMinutesToday + " min today" : " · no status report yet")),
    el("details", null, el("summary", null, "Policy"),
      policy,
      el("button", {onclick: async () => { let parsed; try { parsed = JSON.parse(policy.value); } catch (error) { say("Policy is not JSON: " + error.message); return; }
        if (await call("devices/" + d.deviceId + "/policy", parsed)) delete drafts[d.deviceId]; }}, "Save policy"),
      el("button", {onclick: () => { delete drafts[d.deviceId]; refresh(); }}, "Discard changes")),
    el("div", null, "Grant ", minutes, " minutes ",
      el("button", {onclick: () => call("devices/" + d.deviceId + "/grant", {minutes: Number(minutes.value)})}, "Grant time"),
      d.removed ? null : el("button", {onclick: () => { if (confirm("Remove " + d.childName + "'s device? It will release its protection.")) call("devices/" + d.deviceId + "/remove", {}); }}, "Remove device")));
}

function rows(target, items, render) {
  const body = document.getElementById(target);
  body.replaceChildren(...(items.length ? items.map(render) : [el("tr", null, el("td", {class: "muted", colspan: "6"}, "None yet"))]));
}

async function refresh() {
  let state;
  try { state = await (await fetch("/admin/api/state")).json(); } catch (error) { say("Cloud not reachable"); return; }
  document.getElementById("clock").textContent = "Server time " + when(state.serverTime) + ".";
  const pending = state.enrollments.filter((e) => !e.deviceId && !e.expired);
  const enrollments = document.getElementById("enrollments");
  const typing = enrollments.contains(document.activeElement);
  if (!typing) enrollments.replaceChildren(...(pending.length ? pending.map(enrollmentCard) : [el("p", {class: "muted"}, "No enrollment waiting. Start one from the device.")]));
  const devices = document.getElementById("devices");
  if (!devices.contains(document.activeElement)) {
    const open = new Set([...devices.querySelectorAll("details[open]")].map((node) => node.dataset.id));
    devices.replaceChildren(...(state.devices.length ? state.devices.map((d) => { const card = deviceCard(d); const details = card.querySelector("details"); details.dataset.id = d.deviceId; details.open = open.has(d.deviceId); return card; }) : [el("p", {class: "muted"}, "No device yet.")]));
  }
  const requests = [...state.timeRequests].reverse();
  rows("requests", requests, (r) => el("tr", null, el("td", null, r.childName), el("td", null, r.minutes), el("td", null, r.timeZone), el("td", null, when(r.requestedAt)), el("td", null, r.state),
    el("td", null, r.state === "pending" ? [el("button", {onclick: () => call("time-requests/" + r.requestId + "/answer", {approve: true})}, "Approve"), el("button", {onclick: () => call("time-requests/" + r.requestId + "/answer", {approve: false})}, "Deny")] : when(r.answeredAt))));
  const events = state.devices.flatMap((d) => d.events.map((e) => ({...e, childName: d.childName}))).sort((a, b) => b.observedAt - a.observedAt);
  rows("events", events, (e) => el("tr", null, el("td", null, e.childName), el("td", null, e.reason), el("td", null, when(e.observedAt)), el("td", {class: "muted"}, e.eventId)));
  const reports = state.devices.flatMap((d) => d.reports.map((r) => ({...r, childName: d.childName}))).sort((a, b) => b.receivedAt - a.receivedAt).slice(0, 50);
  rows("reports", reports, (r) => el("tr", null, el("td", null, r.childName), el("td", null, when(r.receivedAt)), el("td", null, r.state), el("td", null, r.appliedPolicyVersion), el("td", null, r.usedMinutesToday), el("td", {class: "error"}, r.applyError ?? "")));
}

refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string_view adminPage() { return kPage; }

}  // namespace zavel::devcloud
