// The caller's side of a call: the BBS's bytes read as CP437 in a terminal
// of 80 x 25 with the PC's colours, keys sent as an ANSI-BBS terminal sends
// them, and a status line.
"use strict";

const Rows = 25;
const Columns = 80;
// Keys as ANSI-BBS terminals send them where xterm's differ.
const Keys = { End: "\x1b[K", Home: "\x1b[H", Insert: "\x1b[@" };

const status = document.getElementById("status");
const again = document.getElementById("again");
const term = new Terminal({
  rows: Rows, cols: Columns, theme: CgaPalette, drawBoldTextInBrightColors: true,
  fontFamily: "monospace", fontSize: 16, cursorBlink: true, scrollback: 0, convertEol: false,
});
term.open(document.getElementById("terminal"));
window.korvexTerminal = term;  // for tests and the curious

const fromUnicode = new Map(CP437.map((code, byte) => [code, byte]));
let socket = null;

function show(text) { status.textContent = text; }

function send(text) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    bytes[i] = code < 0x80 ? code : (fromUnicode.get(code) ?? 0x3f);  // what CP437 lacks goes as "?"
  }
  socket.send(bytes);
}

term.attachCustomKeyEventHandler((event) => {
  if (event.type === "keydown" && Keys[event.key] && !event.ctrlKey && !event.altKey) {
    send(Keys[event.key]);
    event.preventDefault();
    return false;
  }
  return true;
});
term.onData(send);

function call() {
  again.hidden = true;
  term.reset();
  show("Dialling...");
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  socket = new WebSocket(`${scheme}//${location.host}/call?rows=${Rows}&cols=${Columns}`, ["binary"]);
  socket.binaryType = "arraybuffer";
  socket.onmessage = (event) => {
    if (typeof event.data === "string") {
      const message = JSON.parse(event.data);
      if (message.status === "ringing") show("Ringing...");
      if (message.status === "connected") show(`Connected at ${message.speed}`);
      return;
    }
    const bytes = new Uint8Array(event.data);
    let text = "";
    for (const byte of bytes) text += String.fromCharCode(CP437Controls.has(byte) ? byte : CP437[byte]);
    term.write(text);
  };
  socket.onclose = (event) => {
    show(event.reason || "NO CARRIER");
    again.hidden = false;
    socket = null;
  };
  socket.onerror = () => show("The call could not be made.");
  term.focus();
}

again.addEventListener("click", call);
call();
