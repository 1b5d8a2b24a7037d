; Waits for the caller and then for the caller to leave: when the carrier
; (DSR) drops it ends with errorlevel 42, its own.
org 100h
    call uart_init
    mov al,MCR_ON
    call set_mcr
    call wait_carrier
    mov si,hello
    call puts
.wait:
    call getc               ; keys are read and dropped
    call carrier
    jnz .wait
    mov al,42
    call exit

%include "uart.inc"

hello db 13,10,'Waiting for you to leave.',13,10,0
