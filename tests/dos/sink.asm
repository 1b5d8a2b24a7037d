; For the line's rate towards the program: SINK DIVISOR sets the port to
; 115200 / DIVISOR bps, answers the call itself, says "ready" and takes
; 8 KiB (64 KiB at divisor 1) as fast as they come, then tells the caller
; the BIOS timer ticks from the first byte to the last, and hangs up.
org 100h
    call number_arg
    mov bx,ax
    cmp ax,1
    jne .small
    mov word [limit],0      ; 65536: the count wraps to 0
.small:
    call uart_init_divisor
    mov al,MCR_ON
    call set_mcr
    call answer_call
    mov si,ready
    call puts
    push es
    xor ax,ax
    mov es,ax
.first:
    call getc
    jc .first
    mov ax,[es:046Ch]
    mov [started],ax
    mov word [count],1
.next:
    call getc
    jc .next
    inc word [count]
    mov ax,[count]
    cmp ax,[limit]
    jne .next
    mov ax,[es:046Ch]
    pop es
    sub ax,[started]
    push ax
    mov si,ticks
    call puts
    pop ax
    call put_hex
    mov si,crlf
    call puts
    call hang_up
    mov al,0
    call exit

%include "uart.inc"

ready   db 13,10,'ready',13,10,0
ticks   db 'ticks ',0
crlf    db 13,10,0
limit   dw 8192
count   dw 0
started dw 0
