/*
 * Serves the parent's admin interface as one static HTML page with inline script, held in a raw
 * string constant. The script reads /admin/api/state on load and every three seconds, then redraws
 * enrollments, device cards, time requests, bypass events and the fifty newest status reports.
 * Each action POSTs JSON to a path under /admin/api/ through call(), which disables its button,
 * reads the state again and only then shows a notice. Device cards stay in a map keyed by deviceId
 * across refreshes. A card's policy editor is rebuilt only when the cloud's policy version moves
 * and the parent has no unsaved edit and no focus inside it.
 */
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
  h3 { font-size: 1em; margin: 1em 0 .4em; }
  table { border-collapse: collapse; width: 100%; } td, th { text-align: left; padding: .25em .5em; border-bottom: 1px solid #eee; vertical-align: top; }
  .card { border: 1px solid #ccc; border-radius: 8px; padding: .8em 1em; margin: .8em 0; }
  .card.highlight { border-color: #1a7f37; box-shadow: 0 0 0 2px #1a7f3740; }
  .muted { color: #777; } .error { color: #b00020; } .removed { opacity: .55; }
  .notice { position: sticky; top: 0; padding: .5em .8em; border-radius: 6px; margin: .5em 0; min-height: 1.2em; }
  .notice.ok { background: #e6f4ea; color: #1a7f37; } .notice.error { background: #fde7ea; color: #b00020; }
  .notice:empty { visibility: hidden; }
  fieldset { border: 1px solid #ddd; border-radius: 6px; margin: .6em 0; }
  .row { display: flex; flex-wrap: wrap; gap: .4em .8em; align-items: center; margin: .3em 0; }
  .window { border-top: 1px dashed #ddd; padding-top: .3em; }
  .changed { color: #8a5a00; }
  textarea { width: 100%; min-height: 12em; font: 12px ui-monospace, monospace; }
  input[type=number] { width: 5em; } button { margin: .2em .3em .2em 0; }
</style>
</head>
<body>
<h1>Zavel Family — local cloud</h1>
<p class="muted">Parent side of the local reference cloud. <span id="clock"></span></p>
<div id="notice" class="notice" role="status" aria-live="polite"></div>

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
const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];  // 1 = Sunday
const cards = {};  // deviceId -> the device's card, kept across refreshes
let latest = null; // the last state read

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (value === true) node.setAttribute(key, "");
    else if (value !== false && value !== null && value !== undefined) node.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}
function when(ms) { return ms ? new Date(ms).toLocaleString() : "—"; }
function clockTime(ms) { return new Date(ms).toLocaleTimeString([], {hour: "2-digit", minute: "2-digit"}); }
function newId() { return crypto.randomUUID ? crypto.randomUUID() : String(Date.now()) + "-" + Math.random().toString(16).slice(2); }

let noticeTimer = 0;
function notify(text, ok) {
  const notice = document.getElementById("notice");
  notice.textContent = text;
  notice.className = "notice " + (ok ? "ok" : "error");
  clearTimeout(noticeTimer);
  if (ok) noticeTimer = setTimeout(() => { notice.textContent = ""; }, 8000);
}

// Posts, then reads the state again whatever happened, so the page never shows what was
// true before the click. The button stays disabled meanwhile: one click, one change.
async function call(button, path, body, confirmation) {
  if (button) button.disabled = true;
  try {
    const response = await fetch("/admin/api/" + path, {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body || {})});
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) { notify("Not done: " + (answer.error || "HTTP " + response.status), false); return null; }
    // A field still holding the focus would keep its part of the page from being redrawn.
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    await refresh();
    notify(confirmation(answer), true);
    return answer;
  } catch (error) {
    notify("Cloud not reachable: " + error.message, false);
    return null;
  } finally {
    if (button) button.disabled = false;
  }
}

function enrollmentCard(e) {
  const name = el("input", {type: "text", placeholder: "Child's name"});
  return el("div", {class: "card" + (e.enrollmentId === wanted ? " highlight" : "")},
    el("div", null, el("strong", null, e.hostname), " ", el("span", {class: "muted"}, e.osVersion + " · app " + e.appVersion)),
    el("div", {class: "muted"}, "Enrollment " + e.enrollmentId + " · expires " + when(e.expiresAt)),
    el("form", {onsubmit: (event) => { event.preventDefault(); const child = name.value.trim();
      call(event.submitter, "enrollments/" + e.enrollmentId + "/claim", {childName: child}, () => "Claimed the device for " + child + "."); }},
      name, " ", el("button", {type: "submit"}, "Claim for this child")));
}

// ---- the policy form ----

function minutesText(m) { m = ((m % 1440) + 1440) % 1440; return String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0"); }
function textMinutes(text) { const [h, m] = text.split(":").map(Number); return h * 60 + m; }

// A time field that gives back the stored minute when left alone (1440 reads as 00:00).
function timeField(minute) {
  const input = el("input", {type: "time", value: minutesText(minute), required: true});
  input.minute = () => (input.value === minutesText(minute) ? minute : textMinutes(input.value));
  return input;
}

function windowEditor(schedule, list, changed) {
  const label = el("input", {type: "text", value: schedule.label, placeholder: "Label", size: 14});
  const start = timeField(schedule.startMinute), end = timeField(schedule.endMinute);
  const days = DAYS.map((name, i) => el("input", {type: "checkbox", checked: schedule.days.includes(i + 1), "data-day": i + 1}));
  const enabled = el("input", {type: "checkbox", checked: schedule.enabled});
  const row = el("div", {class: "window"},
    el("div", {class: "row"}, label, "from ", start, " to ", end,
      el("label", null, enabled, " on"),
      el("button", {type: "button", onclick: () => { row.remove(); changed(); }}, "Remove")),
    el("div", {class: "row"}, days.map((box, i) => el("label", null, box, DAYS[i]))));
  row.read = () => ({...schedule, label: label.value, startMinute: start.minute(), endMinute: end.minute(),
    days: days.filter((box) => box.checked).map((box) => Number(box.dataset.day)), enabled: enabled.checked});
  list.append(row);
}

function windowList(schedules, changed) {
  const list = el("div");
  for (const s of schedules) windowEditor(s, list, changed);
  const add = el("button", {type: "button", onclick: () => {
    windowEditor({id: newId(), label: "", startMinute: 21 * 60, endMinute: 7 * 60, days: [1, 2, 3, 4, 5, 6, 7], enabled: true}, list, changed);
    changed(); }}, "Add window");
  return {node: el("div", null, list, add), read: () => [...list.children].map((row) => row.read())};
}

// An optional switch: left alone it keeps a field absent, so an edit only writes what changed.
function switchField(policy, key, absentMeans, text) {
  const box = el("input", {type: "checkbox", checked: policy[key] ?? absentMeans});
  return {node: el("label", null, box, " " + text),
    write: (out) => { if (policy[key] === undefined && box.checked === absentMeans) delete out[key]; else out[key] = box.checked; }};
}

function localInput(ms) { const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60000); return d.toISOString().slice(0, 16); }

// The form for `policy`; `changed` is told of every edit. read() gives the document to save
// (the grants are the caller's: they change under the form when time is granted).
function policyForm(policy, changed) {
  const paused = el("input", {type: "checkbox", checked: policy.paused});
  const until = el("input", {type: "datetime-local", value: policy.pausedUntil ? localInput(policy.pausedUntil) : ""});
  const limited = el("input", {type: "checkbox", checked: policy.dailyLimitMinutes !== undefined});
  const limit = el("input", {type: "number", min: "0", max: "1440", value: policy.dailyLimitMinutes ?? 120});
  const schedules = windowList(policy.schedules, changed);
  const social = policy.socialMedia;
  const mode = el("select", null, [["", "not set"], ["off", "off"], ["always", "always"], ["scheduled", "in these windows"]]
    .map(([value, text]) => el("option", {value, selected: (social?.mode ?? "") === value}, text)));
  const socialWindows = windowList(social?.schedules ?? [], changed);
  const switches = [switchField(policy, "blockVPN", false, "Block VPNs"),
                    switchField(policy, "blockDarkWeb", true, "Block the dark web (.onion)"),
                    switchField(policy, "adultContentBlocked", true, "Filter adult content"),
                    switchField(policy, "enforceDNS", false, "Force the device's own DNS")];
  const form = el("form", {oninput: changed, onchange: changed, onsubmit: (event) => event.preventDefault()},
    el("fieldset", null, el("legend", null, "Internet"),
      el("div", {class: "row"}, el("label", null, paused, " Paused"), "until ", until, el("span", {class: "muted"}, "(empty: until you lift it)")),
      el("div", {class: "row"}, el("label", null, limited, " Daily limit of "), limit, " minutes")),
    el("fieldset", null, el("legend", null, "Blocked windows (first match wins; an end not after the start runs past midnight)"), schedules.node),
    el("fieldset", null, el("legend", null, "Social media"),
      el("div", {class: "row"}, "Blocked: ", mode), socialWindows.node),
    el("fieldset", null, el("legend", null, "Protection"), el("div", {class: "row"}, switches.map((s) => s.node))));
  form.read = () => {
    const out = {...policy, paused: paused.checked, schedules: schedules.read()};
    if (until.value) out.pausedUntil = new Date(until.value).getTime(); else delete out.pausedUntil;
    if (limited.checked) out.dailyLimitMinutes = Number(limit.value); else delete out.dailyLimitMinutes;
    if (mode.value) out.socialMedia = {mode: mode.value, schedules: socialWindows.read()}; else delete out.socialMedia;
    for (const s of switches) s.write(out);
    delete out.version;  // the cloud numbers it
    return out;
  };
  return form;
}

// ---- a device's card ----

function deviceCard(d) {
  const card = {summary: el("div"), status: el("div"), grants: el("div", {class: "muted"}), editor: el("div"), note: el("div", {class: "changed"})};
  const minutes = el("input", {type: "number", min: "1", max: "1440", value: "30"});
  const grant = el("button", {type: "button", onclick: () => call(grant, "devices/" + d.deviceId + "/grant", {minutes: Number(minutes.value)},
    (policy) => { const g = policy.grants[policy.grants.length - 1]; return "Granted " + card.device.childName + " " + g.minutes + " minutes, until " + clockTime(g.expiresAt) + "."; })}, "Grant time");
  const remove = el("button", {type: "button", onclick: () => {
    if (confirm("Remove " + card.device.childName + "'s device? It will release its protection."))
      call(remove, "devices/" + d.deviceId + "/remove", {}, () => "Removed " + card.device.childName + "'s device."); }}, "Remove device");
  card.actions = el("div", null, "Grant ", minutes, " minutes ", grant, remove);
  card.details = el("details", null, el("summary", null, "Policy"), card.note, card.editor);
  card.node = el("div", {class: "card"}, card.summary, card.status, card.grants, card.details, card.actions);
  card.dirty = false;
  return card;
}

// Builds the editors from the device's policy as the cloud has it.
function resetEditor(card) {
  const d = card.device;
  card.dirty = false;
  card.base = d.policy.version;
  card.note.textContent = "";
  const json = el("textarea", {spellcheck: "false"});
  let jsonEdited = false;
  const changed = () => { card.dirty = true; if (!jsonEdited) json.value = JSON.stringify(current(), null, 2); };
  const form = policyForm(d.policy, changed);
  // The grants the cloud has now, not those of when the form was made.
  const current = () => ({...form.read(), grants: card.device.policy.grants});
  json.value = JSON.stringify(d.policy, null, 2);
  json.addEventListener("input", () => { jsonEdited = true; card.dirty = true; });
  const saved = (policy) => "Saved " + card.device.childName + "'s policy (version " + policy.version + ").";
  const save = el("button", {type: "button", onclick: async () => {
    if (!form.reportValidity()) return;
    if (await call(save, "devices/" + d.deviceId + "/policy", current(), saved)) resetEditor(card); }}, "Save policy");
  const saveJson = el("button", {type: "button", onclick: async () => {
    let parsed;
    try { parsed = JSON.parse(json.value); } catch (error) { notify("The policy is not JSON: " + error.message, false); return; }
    if (await call(saveJson, "devices/" + d.deviceId + "/policy", parsed, saved)) resetEditor(card); }}, "Save JSON");
  const discard = el("button", {type: "button", onclick: () => { resetEditor(card); notify("Changes discarded.", true); }}, "Discard changes");
  card.editor.replaceChildren(form, el("div", null, save, discard),
    el("details", null, el("summary", null, "JSON (advanced)"), json, saveJson));
}

function updateCard(card, d) {
  card.device = d;
  const status = d.lastStatus;
  card.node.className = "card" + (d.removed ? " removed" : "");
  card.summary.replaceChildren(el("strong", null, d.childName), " · ", d.hostname, " ", el("span", {class: "muted"}, d.osVersion),
    el("div", {class: "muted"}, "Device " + d.deviceId + (d.removed ? " · REMOVED (answers 410)" : "") + " · last seen " + when(d.lastSeen)));
  card.status.textContent = "Policy version " + d.policy.version +
    (status ? " · device applies " + status.appliedPolicyVersion + ", state " + status.state + ", " + status.usedMinutesToday + " min today" : " · no status report yet");
  const now = latest.serverTime;
  const active = d.policy.grants.filter((g) => g.expiresAt > now);
  card.grants.textContent = active.length ? "Extra time: " + active.map((g) => g.minutes + " min until " + clockTime(g.expiresAt)).join(", ") : "";
  card.actions.hidden = d.removed;
  // Redrawn only for a new version, and never under the parent's hands.
  const untouched = !card.dirty && !card.editor.contains(document.activeElement);
  if (untouched && (card.base !== d.policy.version || !card.editor.hasChildNodes())) resetEditor(card);
  else if (card.dirty) card.note.textContent = d.policy.version !== card.base ? "The policy changed in the cloud (now version " + d.policy.version + "); saving replaces it." : "Unsaved changes.";
}

// ---- the page ----

function rows(target, items, render) {
  const body = document.getElementById(target);
  body.replaceChildren(...(items.length ? items.map(render) : [el("tr", null, el("td", {class: "muted", colspan: "6"}, "None yet"))]));
}

async function refresh() {
  let state;
  try { state = await (await fetch("/admin/api/state")).json(); } catch (error) { notify("Cloud not reachable", false); return; }
  latest = state;
  document.getElementById("clock").textContent = "Server time " + when(state.serverTime) + ".";
  const pending = state.enrollments.filter((e) => !e.deviceId && !e.expired);
  const enrollments = document.getElementById("enrollments");
  // Re-rendering would throw away a name being typed.
  if (!enrollments.contains(document.activeElement)) {
    enrollments.replaceChildren(...(pending.length ? pending.map(enrollmentCard) : [el("p", {class: "muted"}, "No enrollment waiting. Start one from the device.")]));
  }
  const devices = document.getElementById("devices");
  for (const d of state.devices) {
    if (!cards[d.deviceId]) cards[d.deviceId] = deviceCard(d);
    updateCard(cards[d.deviceId], d);
  }
  // Cards move only when the list changes: moving a card would take the focus from its form.
  const wantedCards = state.devices.length ? state.devices.map((d) => cards[d.deviceId].node) : [el("p", {class: "muted"}, "No device yet.")];
  const shown = [...devices.children];
  if (wantedCards.length !== shown.length || wantedCards.some((node, i) => node !== shown[i])) devices.replaceChildren(...wantedCards);
  const requests = [...state.timeRequests].reverse();
  const answer = (button, r, approve) => call(button, "time-requests/" + r.requestId + "/answer", {approve},
    () => (approve ? "Approved " + r.minutes + " minutes for " : "Denied the request of ") + r.childName + ".");
  rows("requests", requests, (r) => el("tr", null, el("td", null, r.childName), el("td", null, r.minutes), el("td", null, r.timeZone), el("td", null, when(r.requestedAt)), el("td", null, r.state),
    el("td", null, r.state === "pending" ? [el("button", {onclick: (event) => answer(event.currentTarget, r, true)}, "Approve"), el("button", {onclick: (event) => answer(event.currentTarget, r, false)}, "Deny")] : when(r.answeredAt))));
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

// Returns a view of the page constant. The constant has static storage, so the view stays valid
// for the whole run, and each call gives the same bytes. Nothing is filled in on the server side.
// The page fetches all its data from the state endpoint in the browser. It puts every
// device-supplied string in through el() as a text node.
std::string_view adminPage() { return kPage; }

}  // namespace zavel::devcloud
