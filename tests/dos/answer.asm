; A DOS BBS that answers for itself: it resets the modem, waits for RING,
; answers with ATA, reads the CONNECT line, greets the caller once the carrier is up, waits for
; Enter and hangs up.
org 100h
    call uart_init
    mov al,MCR_ON
    call set_mcr
    call answer_call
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

hello  db 13,10,'Answered by the DOS program itself.',13,10,0
bye    db 'Bye.',13,10,0
