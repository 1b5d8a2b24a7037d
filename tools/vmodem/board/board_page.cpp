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
#spy pre { background: #000; color: #aaa; padding: 0.5em; display: inline-block; margin: 0.3em 0;
           font: 16px/1.1 "DejaVu Sans Mono", monospace; }
.f0{color:#000}.f1{color:#a00}.f2{color:#0a0}.f3{color:#a50}.f4{color:#00a}.f5{color:#a0a}.f6{color:#0aa}.f7{color:#aaa}
.f8{color:#555}.f9{color:#f55}.f10{color:#5f5}.f11{color:#ff5}.f12{color:#55f}.f13{color:#f5f}.f14{color:#5ff}.f15{color:#fff}
.b0{background:#000}.b1{background:#a00}.b2{background:#0a0}.b3{background:#a50}.b4{background:#00a}.b5{background:#a0a}
.b6{background:#0aa}.b7{background:#aaa}
#bans, #listeners, #calls { margin-top: 1em; font-size: 0.9em; } #error { color: #f66; }
</style>
</head>
<body>
<h1>korvex-vmodem board</h1>
<div id="error"></div>
<div id="tiles"></div>
<div id="listeners"></div>
<div id="bans"></div>
<div id="calls"><b>Last calls</b><ol id="last-calls"></ol></div>
<form id="ban">Ban <input id="ban-address" placeholder="address" size="20"> for <input id="ban-seconds" size="6"
placeholder="seconds"> s <button type="submit">Ban</button></form>
<div id="spy"><div><span id="spy-title"></span> <button id="spy-close">Close</button></div><div id="spy-screen"></div></div>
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

// The spied screen: 80 x 25 cells and the ANSI a BBS sends (cursor moves,
// erasing, colours), drawn once a frame.
class Screen {
  constructor(element, cols = 80, rows = 25) {
    this.element = element;
    this.cols = cols;
    this.rows = rows;
    this.cells = Array.from({length: rows}, () => this.blank());
    this.x = 0; this.y = 0; this.fg = 7; this.bg = 0; this.bright = false; this.saved = [0, 0];
    this.state = 'text'; this.params = ''; this.pending = false;
  }
  blank() { return Array.from({length: this.cols}, () => [' ', 7, 0]); }
  lineFeed() {
    if (++this.y >= this.rows) { this.y = this.rows - 1; this.cells.shift(); this.cells.push(this.blank()); }
  }
  put(ch) {
    if (this.x >= this.cols) { this.x = 0; this.lineFeed(); }
    this.cells[this.y][this.x++] = [ch, this.bright ? this.fg | 8 : this.fg, this.bg];
  }
  erase(row, from, to) { for (let x = from; x < to; ++x) this.cells[row][x] = [' ', 7, this.bg]; }
  csi(command) {
    const p = this.params.replace('?', '').split(';').map(n => parseInt(n, 10));
    const n = (i, fallback = 1) => (isNaN(p[i]) || p[i] === 0) ? fallback : p[i];
    const first = isNaN(p[0]) ? 0 : p[0];
    switch (command) {
      case 'A': this.y = Math.max(0, this.y - n(0)); break;
      case 'B': this.y = Math.min(this.rows - 1, this.y + n(0)); break;
      case 'C': this.x = Math.min(this.cols - 1, this.x + n(0)); break;
      case 'D': this.x = Math.max(0, this.x - n(0)); break;
      case 'H': case 'f': this.y = Math.min(this.rows - 1, n(0) - 1); this.x = Math.min(this.cols - 1, n(1) - 1); break;
      case 'J':
        if (first === 2) { for (let y = 0; y < this.rows; ++y) this.erase(y, 0, this.cols); this.x = 0; this.y = 0; }
        else if (first === 0) { this.erase(this.y, this.x, this.cols); for (let y = this.y + 1; y < this.rows; ++y) this.erase(y, 0, this.cols); }
        break;
      case 'K':
        if (first === 0) this.erase(this.y, this.x, this.cols);
        else if (first === 1) this.erase(this.y, 0, this.x + 1);
        else this.erase(this.y, 0, this.cols);
        break;
      case 'm':
        for (const code of (this.params === '' ? [0] : p.map(v => isNaN(v) ? 0 : v))) {
          if (code === 0) { this.fg = 7; this.bg = 0; this.bright = false; }
          else if (code === 1) this.bright = true;
          else if (code === 22) this.bright = false;
          else if (code >= 30 && code <= 37) this.fg = [0, 1, 2, 3, 4, 5, 6, 7][code - 30];
          else if (code === 39) this.fg = 7;
          else if (code >= 40 && code <= 47) this.bg = code - 40;
          else if (code === 49) this.bg = 0;
          else if (code === 7) [this.fg, this.bg] = [this.bg, this.fg];
        }
        break;
      case 's': this.saved = [this.x, this.y]; break;
      case 'u': [this.x, this.y] = this.saved; break;
    }
  }
  feed(ch) {
    if (this.state === 'esc') { this.state = ch === '[' ? 'csi' : 'text'; this.params = ''; return; }
    if (this.state === 'csi') {
      if (/[0-9;?]/.test(ch) && this.params.length < 32) { this.params += ch; return; }
      this.csi(ch); this.state = 'text'; return;
    }
    if (ch === '\x1b') { this.state = 'esc'; return; }
    if (ch === '\r') { this.x = 0; return; }
    if (ch === '\n') { this.lineFeed(); return; }
    if (ch === '\b') { if (this.x > 0) this.x--; return; }
    if (ch === '\t') { this.x = Math.min(this.cols - 1, (this.x + 8) & ~7); return; }
    if (ch === '\f') { this.params = '2'; this.csi('J'); return; }
    if (ch < ' ') return;
    this.put(ch);
  }
  write(text) {
    for (const ch of text) this.feed(ch);
    if (!this.pending) { this.pending = true; requestAnimationFrame(() => this.draw()); }
  }
  draw() {
    this.pending = false;
    const pre = document.createElement('pre');
    pre.id = 'spy-text';
    for (const row of this.cells) {
      let run = null;
      for (const [ch, fg, bg] of row) {
        if (!run || run.fg !== fg || run.bg !== bg) {
          run = {fg, bg, span: document.createElement('span')};
          run.span.className = `f${fg} b${bg}`;
          pre.appendChild(run.span);
        }
        run.span.textContent += ch;
      }
      pre.appendChild(document.createTextNode('\n'));
    }
    this.element.replaceChildren(pre);
  }
}

let spyEvents = null;
function spy(line) {
  if (spyEvents) spyEvents.close();
  const pane = document.getElementById('spy');
  pane.style.display = 'block';
  document.getElementById('spy-title').textContent = `Spying on ${line.link} (read-only)`;
  const screen = new Screen(document.getElementById('spy-screen'));
  screen.draw();
  spyEvents = new EventSource(`/spy?line=${line.line}`);
  spyEvents.onmessage = e => screen.write(JSON.parse(e.data));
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
