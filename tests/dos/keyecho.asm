; For the keystroke's round trip: answers the call itself and echoes
; every byte until the carrier drops.
org 100h
    call uart_init
    mov al,MCR_ON
    call set_mcr
    call answer_call
.key:
    call carrier
    jz .lost
    call getc
    jc .key
    call putc
    jmp .key
.lost:
    mov al,0
    call exit

%include "uart.inc"
