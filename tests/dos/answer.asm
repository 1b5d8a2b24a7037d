; A DOS BBS that answers for itself: it resets the modem, waits for RING,
; answers with ATA, reads the CONNECT line, greets the caller once the carrier is up, waits for
; Enter and hangs up.
org 100h
    call uart_init
    mov al,MCR_ON
    call set_mcr
    mov si,reset
    call puts
.ring:
    call getc
    jc .ring
    cmp al,'G'              ; the end of RING
    jne .ring
    mov si,answer
    call puts
    call wait_carrier
    mov cx,2                ; CR LF CONNECT 33600 CR LF is the modem's
.result:
    call getc
    jc .result
    cmp al,10
    jne .result
    loop .result
    mov si,hello
    call puts
.key:
    call carrier
    jz .lost
    call getc
    jc .key
    cmp al,13
    jne .key
    mov si,bye
    call puts
    call hang_up
    mov al,0
    call exit
.lost:
    mov al,3
    call exit

%include "uart.inc"

reset  db 'ATE0',13,0
answer db 'ATA',13,0
hello  db 13,10,'Answered by the DOS program itself.',13,10,0
bye    db 'Bye.',13,10,0
