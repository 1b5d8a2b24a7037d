; For the line's rate: BLAST DIVISOR sets the port to 115200 / DIVISOR
; bps, answers the call itself and sends 'x' as fast as the port goes
; until the caller sends anything; then it hangs up.
org 100h
    call number_arg
    mov bx,ax
    call uart_init_divisor
    mov al,MCR_ON
    call set_mcr
    call answer_call
.send:
    call carrier
    jz .lost
    call getc
    jnc .stop
    mov al,'x'
    call putc
    jmp .send
.stop:
    call hang_up
.lost:
    mov al,0
    call exit

%include "uart.inc"
