; A DOS BBS in miniature: started with the speed (and the node) from
; BBSEXE.BAT, it waits for the carrier, greets the caller with the speed,
; echoes the keys up to Enter and hangs up by dropping DTR. Errorlevel 3
; when the carrier drops first.
org 100h
    mov di,speed
    call word_to
    call uart_init
    mov al,MCR_ON
    call set_mcr
    call wait_carrier
    mov si,greeting
    call puts
    mov si,speed
    call puts
    mov si,prompt
    call puts
    mov di,typed
.key:
    call carrier
    jz .lost
    call getc
    jc .key
    cmp al,13
    je .enter
    call putc
    cmp di,typed+60
    jae .key
    stosb
    jmp .key
.enter:
    xor al,al
    stosb
    mov si,told
    call puts
    mov si,typed
    call puts
    mov si,goodbye
    call puts
    call hang_up
    mov al,0
    call exit
.lost:
    mov al,3
    call exit

%include "uart.inc"

greeting db 13,10,'You are connected at ',0
prompt   db ' bps.',13,10,'Type something and press Enter: ',0
told     db 13,10,'You typed: ',0
goodbye  db 13,10,'Goodbye!',13,10,0
speed    times 16 db 0
typed    times 64 db 0
