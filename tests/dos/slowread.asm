; A slow reader: it takes 64 KiB from the caller in pieces of 8 KiB and
; after each holds RTS down while it "writes to disk" (a few timer ticks),
; reading what was already on its way first. Then it tells the caller the
; count, two Fletcher sums and the overruns it saw, and hangs up.
org 100h
    call uart_init
    mov al,MCR_ON
    call set_mcr
    call wait_carrier
    mov si,ready
    call puts
    xor bp,bp               ; bytes of this piece
.read:
    call carrier
    jz .lost
    call take
    jc .read
    cmp byte [done],0
    jne .report
    inc bp
    cmp bp,8192
    jb .read
    xor bp,bp
    mov al,MCR_HOLD         ; buffer full: the sender must stop
    call set_mcr
    mov cx,3                ; what was on its way still comes: read it
.drain:
    push cx
    mov cx,1
    call delay_reading
    pop cx
    loop .drain
    mov cx,4                ; "writing to disk": nothing is read
    call delay
    mov al,MCR_ON
    call set_mcr
    cmp byte [done],0
    je .read
.report:
    mov si,got
    call puts
    mov ax,[sum1]
    call put_hex
    mov al,' '
    call putc
    mov ax,[sum2]
    call put_hex
    mov si,overruns
    call puts
    mov ax,[errors]
    call put_hex
    mov si,crlf
    call puts
    call hang_up
    mov al,0
    call exit
.lost:
    mov al,3
    call exit

; One byte into the sums when one waits (CF clear), an overrun counted.
take:
    mov dx,LSR
    in al,dx
    test al,2
    jz .clean
    inc word [errors]
.clean:
    test al,1
    jz .none
    mov dx,COM
    in al,dx
    xor ah,ah
    add [sum1],ax
    mov ax,[sum1]
    add [sum2],ax
    inc word [count]
    jnz .more
    mov byte [done],1       ; 65536: the burst is whole
.more:
    clc
    ret
.none:
    stc
    ret

; CX ticks of reading whatever comes.
delay_reading:
    push es
    xor ax,ax
    mov es,ax
    mov bx,[es:046Ch]
.same:
    push bx
    call take
    pop bx
    cmp bx,[es:046Ch]
    je .same
    pop es
    ret

%include "uart.inc"

ready    db 13,10,'Send the burst.',13,10,0
got      db 13,10,'Got 64 KiB, sums ',0
overruns db ', overruns ',0
crlf     db 13,10,0
sum1     dw 0
sum2     dw 0
count    dw 0
errors   dw 0
done     db 0
