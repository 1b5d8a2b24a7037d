#include "tools/vmodem/board/board_page.h"

namespace vmodem::board {

std::string BoardHtml(const std::string& token) {
    // The token is hex from NewToken: nothing in it needs escaping.
    return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="board-token" content=")" +
           token + R"(">
<title>korvex-vmodem board</title>
<link rel="stylesheet" href="/xterm.css">
<style>
body { font-family: sans-serif; background: #101820; color: #e0e0e0; margin: 1em; }
h1 { font-size: 1.2em; }
#tiles { display: flex; flex-wrap: wrap; gap: 0.6em; }
.tile { width: 15em; padding: 0.6em; border-radius: 0.4em; background: #1e2a36; border-left: 0.5em solid #555; }
.tile.free { border-color: #3a7; } .tile.ringing { border-color: #fc3; } .tile.connected { border-color: #39f; }
.tile.closing { border-color: #c63; } .tile.down { border-color: #666; opacity: 0.7; } .tile.held { background: #332a1e; }
.tile .name { font-weight: bold; } .tile .state { text-transform: uppercase; font-size: 0.9em; }
.tile div { margin: 0.15em 0; } button { margin-right: 0.3em; }
#spy { margin-top: 1em; display: none; }
#spy-screen { display: inline-block; background: #000; padding: 4px; margin: 0.3em 0; }
#figures { display: flex; flex-wrap: wrap; gap: 0.6em; margin-top: 1em; }
.node { padding: 0.6em; border-radius: 0.4em; background: #1e2a36; }
.node .directory { font-weight: bold; } .node .error { color: #f66; }
.period { display: inline-block; vertical-align: top; margin-right: 1em; }
.period .title { font-size: 0.9em; text-transform: uppercase; }
.chart { display: block; background: #101820; margin-top: 0.3em; }
.chart .bbs { fill: #39f; } .chart .fax { fill: #fc3; } .chart text { fill: #aaa; font-size: 9px; }
.key-bbs { color: #39f; } .key-fax { color: #fc3; }
#bans, #listeners, #calls { margin-top: 1em; font-size: 0.9em; } #error { color: #f66; }
</style>
</head>
<body>
<h1>korvex-vmodem board</h1>
<div id="error"></div>
<div id="tiles"></div>
<div id="listeners"></div>
<div id="bans"></div>
<div id="figures"></div>
<div id="calls"><b>Last calls</b><ol id="last-calls"></ol></div>
<form id="ban">Ban <input id="ban-address" placeholder="address" size="20"> for <input id="ban-seconds" size="6"
placeholder="seconds"> s <button type="submit">Ban</button></form>
<div id="spy"><div><span id="spy-title"></span> <button id="spy-close">Close</button></div><div id="spy-screen"></div></div>
<script src="/xterm.js"></script>
<script src="/cp437.js"></script>
<script src="/board.js"></script>
</body>
</html>
)";
}

const std::string& BoardScript() {
    static const std::string script = R"JS('use strict';
// Every text from the modem goes in with textContent: a caller's user name is never markup.
const token = document.querySelector('meta[name="board-token"]').content;
const tiles = document.getElementById('tiles');

function act(request) {
  fetch('/action', {method: 'POST', headers: {'Content-Type': 'application/json', 'X-Board-Token': token},
                    body: JSON.stringify(request)})
    .then(r => r.json())
    .then(answer => { document.getElementById('error').textContent = answer.ok ? '' : answer.error; })
    .catch(e => { document.getElementById('error').textContent = String(e); });
}

function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const two = n => String(n).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`
                   : `${Math.floor(s / 60)}:${two(s % 60)}`;
}

function field(parent, cls, text) {
  const div = document.createElement('div');
  div.className = cls;
  div.textContent = text;
  parent.appendChild(div);
}

function button(parent, label, handler) {
  const b = document.createElement('button');
  b.textContent = label;
  b.addEventListener('click', handler);
  parent.appendChild(b);
}

function render(status) {
  tiles.replaceChildren();
  for (const line of status.lines) {
    const tile = document.createElement('div');
    tile.className = `tile ${line.state}${line.held ? ' held' : ''}`;
    tile.id = `line-${line.line}`;
    field(tile, 'name', `${line.line}: ${line.link}`);
    field(tile, 'state', line.state + (line.held ? ' (out of the hunt)' : ''));
    const c = line.caller;
    field(tile, 'caller', c ? `${c.protocol} ${c.user ? c.user + '@' : ''}${c.address}` : '-');
    field(tile, 'since', `${c ? 'for' : 'idle'} ${duration(line.seconds)}`);
    field(tile, 'speed', line.speed ? `CONNECT ${line.speed}` : '');
    field(tile, 'bytes', `${line.bytes_in} in, ${line.bytes_out} out`);
    const buttons = document.createElement('div');
    button(buttons, line.held ? 'Up' : 'Down', () => act({command: line.held ? 'up' : 'down', line: String(line.line)}));
    if (c) button(buttons, 'Hang up', () => act({command: 'hangup', line: String(line.line)}));
    button(buttons, 'Spy', () => spy(line));
    tile.appendChild(buttons);
    tiles.appendChild(tile);
  }
  const calls = document.getElementById('last-calls');
  calls.replaceChildren();
  for (const call of status.last_calls || []) {
    const item = document.createElement('li');
    item.textContent = call;
    calls.appendChild(item);
  }
  document.getElementById('listeners').textContent = 'Listening on ' + (status.listeners.join(', ') || 'nothing');
  document.getElementById('bans').textContent =
      'Bans: ' + (status.bans.map(b => `${b.address} (${duration(b.seconds_left)} left)`).join(', ') || 'none');
}

const events = new EventSource('/events');
events.onmessage = e => render(JSON.parse(e.data));

// The node directories' figures, today's and the month's, with their
// charts drawn here as SVG from the numbers.
const SvgNs = 'http://www.w3.org/2000/svg';
function svg(parent, name, attributes, text) {
  const element = document.createElementNS(SvgNs, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  parent.appendChild(element);
  return element;
}

// Stacked bars of [label, bbs, fax], BBS below, fax above; a label under
// every `every`th bar.
function barChart(bars, every, title) {
  const width = Math.max(240, bars.length * 10), height = 90, base = 76;
  const chart = document.createElementNS(SvgNs, 'svg');
  chart.setAttribute('class', 'chart');
  chart.setAttribute('width', width);
  chart.setAttribute('height', height);
  chart.setAttribute('role', 'img');
  chart.setAttribute('aria-label', title);
  const most = Math.max(1, ...bars.map(([, bbs, fax]) => bbs + fax));
  const step = width / Math.max(1, bars.length);
  bars.forEach(([label, bbs, fax], i) => {
    const x = i * step + 1, w = Math.max(1, step - 2);
    const hb = bbs / most * (base - 12), hf = fax / most * (base - 12);
    if (bbs) svg(chart, 'rect', {class: 'bbs', x, y: base - hb, width: w, height: hb}, undefined);
    if (fax) svg(chart, 'rect', {class: 'fax', x, y: base - hb - hf, width: w, height: hf}, undefined);
    const total = bbs + fax;
    if (total) svg(chart, 'text', {x: x + w / 2, y: base - hb - hf - 2, 'text-anchor': 'middle'}, String(total));
    if (i % every === 0) svg(chart, 'text', {x: x + w / 2, y: height - 3, 'text-anchor': 'middle'}, label);
  });
  svg(chart, 'title', {}, title);
  return chart;
}

function period(parent, kind, heading, answer, chart) {
  const box = document.createElement('div');
  box.className = `period ${kind}`;
  field(box, 'title', `${heading} (since ${answer.since})`);
  if (answer.error) {
    field(box, 'error', answer.error);
  } else if (answer.pending) {
    field(box, 'pending', 'counting...');
  } else {
    const f = answer.figures;
    const counts = document.createElement('div');
    counts.className = 'counts';
    for (const [cls, label, value] of [['calls', 'calls', f.bbs + f.fax], ['bbs', 'BBS', f.bbs],
                                       ['fax', 'fax', f.fax], ['events', 'events', f.events]]) {
      const span = document.createElement('span');
      span.className = cls;
      span.textContent = `${label} ${value}`;
      counts.appendChild(span);
      counts.appendChild(document.createTextNode(' '));
    }
    box.appendChild(counts);
    if (f.speeds.length) {
      field(box, 'speeds', 'speeds: ' + f.speeds.map(([speed, calls]) => `${speed ?? 'none'} x${calls}`).join(', '));
    }
    if (f.unreadable) field(box, 'unreadable', `${f.unreadable} unreadable lines in the log`);
    box.appendChild(chart(f));
  }
  parent.appendChild(box);
}

// Every day of the month up to today, the quiet ones too: [day, bbs, fax].
function monthDays(days, first, today) {
  const counted = new Map(days.map(([date, bbs, fax]) => [date, [bbs, fax]]));
  const bars = [];
  const day = new Date(`${first}T00:00:00Z`);
  for (let i = 0; i < 31; ++i, day.setUTCDate(day.getUTCDate() + 1)) {
    const date = day.toISOString().slice(0, 10);
    if (date > today || date.slice(0, 7) !== first.slice(0, 7)) break;
    bars.push([date.slice(8), ...(counted.get(date) || [0, 0])]);
  }
  return bars;
}

function renderFigures(figures) {
  const all = document.getElementById('figures');
  all.replaceChildren();
  figures.nodes.forEach((node, i) => {
    const panel = document.createElement('div');
    panel.className = 'node';
    panel.id = `node-${i + 1}`;
    field(panel, 'directory', node.directory);
    period(panel, 'today', 'Today', node.today,
           f => barChart(f.hours.map(([bbs, fax], hour) => [String(hour).padStart(2, '0'), bbs, fax]), 3,
                         'calls by hour today'));
    period(panel, 'month', 'This month', node.month,
           f => barChart(monthDays(f.days, node.month.since, node.today.since), 5, 'calls a day this month'));
    if (!node.today.figures && !node.month.figures) {
      all.appendChild(panel);
      return;
    }
    const key = document.createElement('div');
    for (const [cls, label] of [['key-bbs', '\u25a0 BBS '], ['key-fax', '\u25a0 fax']]) {
      const span = document.createElement('span');
      span.className = cls;
      span.textContent = label;
      key.appendChild(span);
    }
    panel.appendChild(key);
    all.appendChild(panel);
  });
}
events.addEventListener('figures', e => renderFigures(JSON.parse(e.data)));

// The spied line in the callers' own terminal, read-only: 80 x 25, the
// BBS's CP437 (the modem sends it as text) and the PC's colours.
const spyTerminal = new Terminal({
  rows: 25, cols: 80, theme: CgaPalette, drawBoldTextInBrightColors: true, fontFamily: 'monospace',
  fontSize: 16, cursorBlink: false, scrollback: 0, convertEol: false, disableStdin: true,
});
let spyOpened = false;
window.korvexSpy = spyTerminal;  // for tests and the curious

// The control bytes a BBS means as pictures show as the PC shows them.
function glyphs(text) {
  let out = '';
  for (const ch of text) {
    const code = ch.charCodeAt(0);
    out += (code < 0x20 && !CP437Controls.has(code)) || code === 0x7f ? String.fromCharCode(CP437[code]) : ch;
  }
  return out;
}

let spyEvents = null;
function spy(line) {
  if (spyEvents) spyEvents.close();
  const pane = document.getElementById('spy');
  pane.style.display = 'block';
  document.getElementById('spy-title').textContent = `Spying on ${line.link} (read-only)`;
  if (!spyOpened) {
    spyTerminal.open(document.getElementById('spy-screen'));
    spyOpened = true;
  }
  spyTerminal.reset();
  spyEvents = new EventSource(`/spy?line=${line.line}`);
  spyEvents.onmessage = e => spyTerminal.write(glyphs(JSON.parse(e.data)));
}
document.getElementById('spy-close').addEventListener('click', () => {
  if (spyEvents) spyEvents.close();
  spyEvents = null;
  document.getElementById('spy').style.display = 'none';
});
document.getElementById('ban').addEventListener('submit', e => {
  e.preventDefault();
  const request = {command: 'ban', address: document.getElementById('ban-address').value};
  const seconds = parseInt(document.getElementById('ban-seconds').value, 10);
  if (seconds > 0) request.seconds = seconds;
  act(request);
});
)JS";
    return script;
}

}  // namespace vmodem::board
